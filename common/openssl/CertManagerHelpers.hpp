#pragma once

#include <log4cplus/logger.h>
#include <openssl/types.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/openssl/OpenSslTypes.hpp"
#include "common/platform/FileSet.hpp"

struct GENERAL_NAME_st;

// What the CertManager sources share: the logger, the failure lines, reading
// input files and turning OpenSSL objects into text. Not for other components.
namespace quenmark::certificate::detail {

/// Private keys are readable by their owner only.
inline constexpr mode_t kPrivateKeyMode = 0600;
/// Certificates and chains are public.
inline constexpr mode_t kCertificateMode = 0644;

/// The "CertManager" logger.
log4cplus::Logger& logger();

/// A PEM password callback that supplies none, so that an encrypted key fails
/// at once instead of OpenSSL asking on the console.
int noPassword(char* buffer, int size, int rwflag, void* userData);

/// The C library's text for an errno value.
std::string errnoText(int errorNumber);

/// Logs at ERROR: prefix, lead (which ends in "'"), the oldest queued OpenSSL
/// error's code, "' and message '", its text and "'!". The error leaves the
/// queue; its text is returned.
std::string logOpenSslFailureLine(const std::string& lead, const std::string& logPrefix);
/// The same line for a step: lead is step + " failed with error '".
std::string logOpenSslFailure(const std::string& step, const std::string& logPrefix);

/// What reading a certificate or key file gave.
struct InputFile {
    /// Read, or why not.
    enum class Status { Read, CannotOpen, Empty, TooLarge };
    /// What happened.
    Status status = Status::CannotOpen;
    /// The errno value when the file could not be opened.
    int error = 0;
    /// The bytes read.
    std::string data;
};

/// Reads a regular file of 1 byte to 2 MiB (the size measured before reading).
/// A folder or another kind of file counts as a file that cannot be opened.
InputFile readInputFile(const std::string& path);

/// The bytes without a leading UTF-8 byte-order mark.
std::pair<const char*, std::size_t> withoutMark(const char* data, std::uint64_t length);

/// A read-only memory BIO over bytes; none when length does not fit OpenSSL's
/// signed 32-bit length (which would otherwise read up to a zero byte).
BioPtr memoryBio(const char* data, std::size_t length);

/// OpenSSL's text dump of the certificate (X509_print_ex, flags 0); none on failure.
std::optional<std::string> certificateText(X509* certificate);
/// The certificate as one PEM block; none on failure.
std::optional<std::string> certificatePem(X509* certificate);
/// The key as unencrypted PEM (PKCS#8); none on failure.
std::optional<std::string> privateKeyPem(EVP_PKEY* key);
/// The certificate's DER encoding; empty on failure.
std::string derOf(X509* certificate);

/// Every certificate of a PEM text, each re-encoded as its own PEM block, so
/// that nothing else of the text (a private key above all) is carried along;
/// a trusted certificate becomes a plain one. None when the text holds no
/// certificate, a PEM block of it cannot be decoded, a certificate block does
/// not parse, or one cannot be encoded. Leaves the reason of a failure as the
/// oldest queued OpenSSL error.
std::optional<std::string> certificatesPem(const char* data, std::size_t length);
/// True when the text holds nothing but white space (or nothing at all).
bool isBlank(const char* data, std::size_t length);

/// Whether a PEM certificate and a PEM private key make a pair.
enum class KeyMatch { Matches, NoCertificate, NoKey, OtherKey };
/// Reads the first certificate and the key (no password; a leading byte-order
/// mark of either is skipped) and checks that the key is the certificate's.
/// Leaves the reason of a failure as the oldest queued OpenSSL error.
KeyMatch matchKey(const std::string& certificate, const std::string& key);

/// The subject's "CN" as X509_NAME_get_text_by_NID gives it (at most 255
/// bytes, up to a zero byte); empty when there is none.
std::string commonNameOf(X509* certificate);
/// The encoded bytes of the subject's first "CN" entry, the one commonNameOf
/// reads; null when there is none.
const ASN1_STRING* commonNameData(X509* certificate);

/// The name a subjectAltName entry stands for: an IP address (4 bytes dotted,
/// 16 bytes as eight groups of four upper-case hex digits), a DNS name up to a
/// zero byte, the empty text for other kinds; none for an IP entry of another
/// length, which is logged at WARN.
std::optional<std::string> altNameText(const GENERAL_NAME_st* name, const std::string& logPrefix);
/// The certificate's subjectAltName extension, decoded; null without one.
GeneralNamesPtr altNamesOf(X509* certificate);

/// Generates an RSA key of bits bits (exponent 65537) into key.
bool generateRsaKey(EVP_PKEY* key, std::int32_t bits);

/// True for errors that mean a file could not be created at all (its folder is
/// missing or closed to us), as opposed to failing while it was written.
bool isCreationError(int error);

/// Replaces the files of a set together (platform::replaceTogether), reading
/// no old file larger than the start-up checks read. Logs at ERROR every file
/// that a failure could not put back ("after the failed " + operation) and at
/// WARN every folder that could not be synced.
platform::FileSetOutcome replaceFiles(const std::vector<platform::FileChange>& changes, const char* operation,
                                      const std::string& logPrefix);
/// What replaceFiles could not put back, to append to an error text: for each
/// file "; could not put back '<file>': <reason>".
std::string notPutBackText(const platform::FileSetOutcome& outcome);

/// The first two of paths (the empty ones left out) that name one file (see
/// platform::isSameFile), by index; none when each names a file of its own.
std::optional<std::pair<std::size_t, std::size_t>> fileNamedTwice(const std::vector<std::string>& paths);
/// The text that refuses such a call, each file named by its kind: "The " +
/// kind + " file '" + path + "' and the " + kind + " file '" + path + "' are one file".
std::string namedTwiceText(const std::pair<std::size_t, std::size_t>& roles, const std::vector<std::string>& paths,
                           const std::vector<const char*>& kinds);

/// Removes path (a link itself, not its target). A failure logs the WARN
/// remove line and gives false; nothing there is no failure.
bool removeFile(const std::string& path, const std::string& logPrefix);
/// Removes path when something exists there (a link: when its target exists).
bool removeIfPresent(const std::string& path, const std::string& logPrefix);

}  // namespace quenmark::certificate::detail
