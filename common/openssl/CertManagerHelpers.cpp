/*
 * Shared helpers for the CertManager sources: a named logger, OpenSSL failure lines, bounded
 * reading of input files, and conversion of certificates and keys to PEM, DER or text through
 * memory BIOs. They also extract subject and alt names, generate RSA keys, and replace file sets
 * with logging. certificatesPem and matchKey clear OpenSSL's error queue first, so a failure
 * leaves its own reason as the oldest queued error. certificatesPem loops over PEM_read_bio and
 * re-encodes each certificate through certificatePem. replaceFiles wraps
 * platform::replaceTogether, only logs, and returns the outcome for the caller to inspect.
 */
#include "common/openssl/CertManagerHelpers.hpp"

#include <fcntl.h>
#include <log4cplus/loggingmacros.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/openssl/CertManager.hpp"
#include "common/platform/FileContent.hpp"
#include "common/platform/FileDescriptor.hpp"
#include "common/platform/SystemInfo.hpp"

namespace quenmark::certificate::detail {

namespace {

// commonNameOf's buffer; X509_NAME_get_text_by_NID keeps one byte for the terminator, so at most
// 255 bytes of the name survive.
constexpr std::size_t kCommonNameBytes = 256;

// Reads up to size bytes; fewer when the file shrank or a read failed.
std::string readUpTo(int fd, std::size_t size) {
    // Allocated at the measured size and trimmed later to what arrived; a file measured at 100
    // bytes that shrank to 60 gives 60 bytes.
    std::string data(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t count = ::read(fd, data.data() + got, size - got);
        // A read interrupted by a signal is retried rather than treated as the end.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Zero is end of file; any other failure also ends the loop, and the bytes read so far are
        // returned without an error.
        if (count <= 0) {
            break;
        }
        got += static_cast<std::size_t>(count);
    }
    data.resize(got);
    return data;
}

}  // namespace

log4cplus::Logger& logger() {
    // Function-local static, looked up once on the first call.
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("CertManager");
    return instance;
}

int noPassword(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*userData*/) { return -1; }

std::string errnoText(int errorNumber) {
    // Falls back to the number when the platform has no text, e.g. 9999 gives "error 9999".
    return platform::systemErrorText(errorNumber).value_or("error " + std::to_string(errorNumber));
}

std::string logOpenSslFailureLine(const std::string& lead, const std::string& logPrefix) {
    unsigned long code = 0;
    std::string text;
    CertManager::getOpenSSLError(code, text);
    // With lead "X failed with error '" the line reads "<prefix>X failed with error '<code>' and
    // message '<text>'!".
    LOG4CPLUS_ERROR(logger(), logPrefix << lead << code << "' and message '" << text << "'!");
    return text;
}

std::string logOpenSslFailure(const std::string& step, const std::string& logPrefix) {
    return logOpenSslFailureLine(step + " failed with error '", logPrefix);
}

InputFile readInputFile(const std::string& path) {
    InputFile result;
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file.isValid() || ::fstat(file.get(), &status) != 0) {
        // status keeps its default CannotOpen, and errno is from whichever of open and fstat
        // failed.
        result.error = errno;
        return result;
    }
    if (!S_ISREG(status.st_mode)) {
        // Directories report EISDIR; FIFOs, devices and sockets report EINVAL. The status stays
        // CannotOpen.
        result.error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return result;
    }
    // Empty is decided before the size limit, and data stays empty.
    if (status.st_size == 0) {
        result.status = InputFile::Status::Empty;
        return result;
    }
    if (status.st_size > CertManager::kMaxFileBytes) {
        result.status = InputFile::Status::TooLarge;
        return result;
    }
    // st_size is positive and within kMaxFileBytes here, so the cast keeps its value; a file that
    // grows afterwards still yields at most this many bytes.
    result.data = readUpTo(file.get(), static_cast<std::size_t>(status.st_size));
    // Read is reported even when fewer bytes arrived than were measured.
    result.status = InputFile::Status::Read;
    return result;
}

std::pair<const char*, std::size_t> withoutMark(const char* data, std::uint64_t length) {
    const char* start = nullptr;
    std::size_t remaining = 0;
    CertManager::skipUtf8Bom(data, static_cast<std::size_t>(length), &start, &remaining);
    return {start, remaining};
}

BioPtr memoryBio(const char* data, std::size_t length) {
    if (length > static_cast<std::size_t>(INT_MAX)) {
        return nullptr;
    }
    // BIO_new_mem_buf reads the caller's bytes in place, so data must outlive the returned BIO.
    return BioPtr(BIO_new_mem_buf(data, static_cast<int>(length)));
}

std::optional<std::string> certificateText(X509* certificate) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_print_ex(bio.get(), certificate, 0, 0) != 1) {
        return std::nullopt;
    }
    return CertManager::bioToString(bio.get());
}

std::optional<std::string> certificatePem(X509* certificate) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        return std::nullopt;
    }
    return CertManager::bioToString(bio.get());
}

std::optional<std::string> privateKeyPem(EVP_PKEY* key) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::nullopt;
    }
    return CertManager::bioToString(bio.get());
}

std::string derOf(X509* certificate) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    // A DER certificate is never empty, so the empty string can stand for failure.
    if (!bio || i2d_X509_bio(bio.get(), certificate) != 1) {
        return {};
    }
    return CertManager::bioToString(bio.get());
}

namespace {

// The block names that OpenSSL reads as a certificate (PEM_read_bio_X509_AUX).
bool isCertificateBlock(const char* name) {
    // The labels CERTIFICATE, X509 CERTIFICATE and TRUSTED CERTIFICATE.
    return std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
           std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
}

// True when PEM reading failed only because the text holds no further block.
bool pemTextEnded() {
    // Only inspects the newest error; it stays queued.
    const unsigned long error = ERR_peek_last_error();
    // PEM_read_bio raises this reason when no further BEGIN line is found.
    return ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
}

}  // namespace

std::optional<std::string> certificatesPem(const char* data, std::size_t length) {
    // Clears older errors so that pemTextEnded judges only errors from this loop.
    ERR_clear_error();
    const BioPtr bio = memoryBio(data, length);
    if (!bio) {
        return std::nullopt;
    }
    std::string pem;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* body = nullptr;
        long bodyLength = 0;
        // On success name, header and body are allocated by OpenSSL; the holders below free them
        // on every iteration, including after continue.
        if (PEM_read_bio(bio.get(), &name, &header, &body, &bodyLength) != 1) {
            // Reading on past a block that cannot be decoded would drop the certificates behind it.
            if (!pemTextEnded()) {
                return std::nullopt;
            }
            // The end-of-text error is dropped so that it is not mistaken for a failure reason.
            ERR_clear_error();
            break;
        }
        const OpenSslMemoryPtr<char> nameHeld(name);
        const OpenSslMemoryPtr<char> headerHeld(header);
        const OpenSslMemoryPtr<unsigned char> bodyHeld(body);
        // Blocks such as private keys are skipped and never reach the output.
        if (!isCertificateBlock(name)) {
            continue;
        }
        const unsigned char* cursor = body;
        // Reads a plain certificate as well; the trust settings of a trusted one are not written.
        const X509Ptr certificate(d2i_X509_AUX(nullptr, &cursor, bodyLength));
        const auto block = certificate ? certificatePem(certificate.get()) : std::nullopt;
        if (!block) {
            return std::nullopt;
        }
        pem += *block;
    }
    // A text holding only a key block gives none; two certificates and a key give the two
    // certificate blocks concatenated.
    return pem.empty() ? std::nullopt : std::optional(std::move(pem));
}

bool isBlank(const char* data, std::size_t length) {
    // The six C white-space characters; an empty range passes because all_of is true on it.
    return std::all_of(data, data + length,
                       [](char c) { return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos; });
}

KeyMatch matchKey(const std::string& certificate, const std::string& key) {
    ERR_clear_error();
    const auto [certificateStart, certificateLength] = withoutMark(certificate.data(), certificate.size());
    const BioPtr certificateBio = memoryBio(certificateStart, certificateLength);
    // Only the first certificate is read; a TRUSTED CERTIFICATE block is accepted too.
    const X509Ptr x509(certificateBio ? PEM_read_bio_X509_AUX(certificateBio.get(), nullptr, nullptr, nullptr)
                                      : nullptr);
    if (!x509) {
        return KeyMatch::NoCertificate;
    }
    const auto [keyStart, keyLength] = withoutMark(key.data(), key.size());
    const BioPtr keyBio = memoryBio(keyStart, keyLength);
    const EvpPkeyPtr privateKey(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassword, nullptr) : nullptr);
    if (!privateKey) {
        return KeyMatch::NoKey;
    }
    // Compares the certificate's public key with the private key.
    return X509_check_private_key(x509.get(), privateKey.get()) == 1 ? KeyMatch::Matches : KeyMatch::OtherKey;
}

std::string commonNameOf(X509* certificate) {
    std::array<char, kCommonNameBytes> buffer{};
    // The return value is ignored: without a CN the zeroed buffer yields the empty string, and a
    // longer name is cut to the buffer.
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, buffer.data(),
                              static_cast<int>(buffer.size()));
    return std::string(buffer.data());
}

const ASN1_STRING* commonNameData(X509* certificate) {
    const X509_NAME* const subject = X509_get_subject_name(certificate);
    // Searching from -1 starts at the first entry, so a second CN is never reached.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    return index < 0 ? nullptr : X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
}

namespace {

std::optional<std::string> ipAddressText(const ASN1_OCTET_STRING* address, const std::string& logPrefix) {
    const int length = ASN1_STRING_length(address);
    const unsigned char* bytes = ASN1_STRING_get0_data(address);
    // Only IPv4 (4 bytes) and IPv6 (16 bytes) addresses are formatted.
    if (length != 4 && length != 16) {
        LOG4CPLUS_WARN(logger(), logPrefix
                                     << "Subject Alt Name detected as ip address type, but got length of string of '"
                                     << length << "', ignoring this entry!");
        return std::nullopt;
    }
    std::string text;
    // Room for the longest piece, ":FFFF" plus the terminator.
    std::array<char, 8> part{};
    for (int i = 0; i < length; i += length == 4 ? 1 : 2) {
        if (length == 4) {
            std::snprintf(part.data(), part.size(), i == 0 ? "%u" : ".%u", bytes[i]);
        } else {
            std::snprintf(part.data(), part.size(), i == 0 ? "%02X%02X" : ":%02X%02X", bytes[i], bytes[i + 1]);
        }
        text += part.data();
    }
    return text;
}

}  // namespace

std::optional<std::string> altNameText(const GENERAL_NAME* name, const std::string& logPrefix) {
    if (name->type == GEN_IPADD) {
        return ipAddressText(name->d.iPAddress, logPrefix);
    }
    if (name->type == GEN_DNS) {
        const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName));
        const auto length = static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName));
        // Stops at the first zero byte, so "a.com\0b" gives "a.com".
        return std::string(bytes, std::find(bytes, bytes + length, '\0'));
    }
    // Other kinds, such as e-mail or URI entries, give an empty text, which callers can tell apart
    // from the none of a malformed IP entry.
    return std::string();
}

GeneralNamesPtr altNamesOf(X509* certificate) {
    // The subjectAltName extension decodes to GENERAL_NAMES, so the untyped result is cast and
    // owned by the returned pointer.
    return GeneralNamesPtr(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
}

bool generateRsaKey(EVP_PKEY* key, std::int32_t bits) {
    const EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    const BignumPtr exponent(BN_new());
    // RSA_F4 is 65537; the steps short-circuit, so the first one that fails returns false.
    if (!context || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1) {
        return false;
    }
    // Generates into the given object; EVP_PKEY_generate allocates only when it is null.
    return EVP_PKEY_generate(context.get(), &key) == 1;
}

bool isCreationError(int error) {
    // Missing folders, permissions, read-only file systems, bad paths and descriptor limits count
    // as creation errors; anything else, such as ENOSPC or EIO, counts as a failure while writing.
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case EPERM:
        case EROFS:
        case ELOOP:
        case ENAMETOOLONG:
        case EMFILE:
        case ENFILE:
            return true;
        default:
            return false;
    }
}

platform::FileSetOutcome replaceFiles(const std::vector<platform::FileChange>& changes, const char* operation,
                                      const std::string& logPrefix) {
    const auto outcome = platform::replaceTogether(changes, static_cast<std::size_t>(CertManager::kMaxFileBytes));
    // Only logs; the outcome is returned unchanged so that the caller reads its failure, index and
    // error.
    for (const auto& [file, error] : outcome.notPutBack) {
        LOG4CPLUS_ERROR(logger(), logPrefix << "Could not put back '" << file << "' after the failed " << operation
                                            << ": " << errnoText(error));
    }
    for (const auto& [folder, error] : outcome.notSynced) {
        LOG4CPLUS_WARN(logger(), logPrefix << "Could not sync folder '" << folder
                                           << "' to disk after replacing files in it: " << errnoText(error));
    }
    return outcome;
}

std::string notPutBackText(const platform::FileSetOutcome& outcome) {
    std::string text;
    for (const auto& [file, error] : outcome.notPutBack) {
        // One entry for "/a" with EACCES appends "; could not put back '/a': " and the system's
        // text for EACCES.
        text += "; could not put back '" + file + "': " + errnoText(error);
    }
    return text;
}

std::optional<std::pair<std::size_t, std::size_t>> fileNamedTwice(const std::vector<std::string>& paths) {
    // Checks every pair in order, so {"a", "", "a"} gives (0, 2); empty paths are skipped so that
    // an unused role never clashes.
    for (std::size_t first = 0; first < paths.size(); ++first) {
        for (std::size_t second = first + 1; second < paths.size(); ++second) {
            if (!paths[first].empty() && !paths[second].empty() && platform::isSameFile(paths[first], paths[second])) {
                return std::pair(first, second);
            }
        }
    }
    return std::nullopt;
}

std::string namedTwiceText(const std::pair<std::size_t, std::size_t>& roles, const std::vector<std::string>& paths,
                           const std::vector<const char*>& kinds) {
    // kinds is indexed like paths, so it needs an entry for each index that fileNamedTwice can
    // return.
    return std::string("The ") + kinds[roles.first] + " file '" + paths[roles.first] + "' and the " +
           kinds[roles.second] + " file '" + paths[roles.second] + "' are one file";
}

bool removeFile(const std::string& path, const std::string& logPrefix) {
    boost::system::error_code error;
    // The error_code overload reports failures without throwing, and a missing path is not an
    // error.
    boost::filesystem::remove(path, error);
    if (error) {
        LOG4CPLUS_WARN(logger(), logPrefix << "boost::filesystem::remove failed with error message: " << error.message()
                                           << " for file " << path);
        return false;
    }
    return true;
}

bool removeIfPresent(const std::string& path, const std::string& logPrefix) {
    // Short-circuits: when nothing exists at the path, removeFile is not called and the result is
    // true.
    return !CertManager::fileExists(path) || removeFile(path, logPrefix);
}

}  // namespace quenmark::certificate::detail
