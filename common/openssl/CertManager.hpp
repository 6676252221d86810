#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/openssl/Certificate.hpp"
#include "common/openssl/OpenSslTypes.hpp"

namespace quenmark::certificate {

/// The system's certificate tooling: a trust store built from OpenSSL's default
/// locations and the system's root certificates, and stateless operations that
/// check, create, import, sign with, validate and back up certificates and keys.
/// Every operation logs through the "CertManager" logger, each line led by the
/// caller's log prefix.
class CertManager {
public:
    /// Largest certificate or key file that is read (2 MiB).
    static constexpr long kMaxFileBytes = 2 * 1024 * 1024;

    /// An empty manager; the trust store is built by init.
    CertManager();
    /// Frees the trust store.
    virtual ~CertManager();
    CertManager(const CertManager&) = delete;
    CertManager& operator=(const CertManager&) = delete;

    // Trust store and OpenSSL error text.

    /// Loads OpenSSL's error strings and builds the trust store; false when the store was not built.
    virtual bool init(const std::string& logPrefix);
    /// Frees the trust store; always true.
    virtual bool deinit();
    /// Builds the trust store anew: default paths, a file lookup and the system's root certificates.
    bool initCertStore(const std::string& logPrefix);
    /// Frees the trust store, if any.
    void freeCertStore();
    /// The trust store; null before a successful init and after deinit.
    X509_STORE* getTrustedStore() const noexcept { return trustedStore.get(); }

    /// Takes the oldest error of this thread's OpenSSL error queue: its code, and
    /// its text ("sucess." when the queue was empty).
    static void getOpenSSLError(unsigned long& code, std::string& text);
    /// Skips a leading UTF-8 byte-order mark.
    static void skipUtf8Bom(const char* data, std::size_t length, const char** outData, std::size_t* outLength);

    // Certificate and key files.

    /// Reads the first PEM certificate, plain or trusted, of file (a regular
    /// file of 1 byte to 2 MiB) and fills every output that is not null: text
    /// dump and PEM, DER, common name, the common name and subjectAltName
    /// entries without duplicates, and the validity in seconds since 1970
    /// (UTC). False when the file or certificate cannot be read.
    static bool checkCertificateFile(const std::string& file, std::string* textAndPem, std::string* der,
                                     std::string* commonName, std::vector<std::string>* names, std::int64_t* validFrom,
                                     std::int64_t* validTo, const std::string& logPrefix);
    /// Reads the unencrypted PEM private key of file (a regular file of 1 byte
    /// to 2 MiB); pem, when not null, receives it as unencrypted PKCS#8 PEM.
    static bool checkKeyFile(const std::string& file, std::string* pem, const std::string& logPrefix);

    // The set the server serves.

    /// Why the server would not serve a set: OpenSSL's error and its reason.
    struct ServeRefusal {
        unsigned long code;
        std::string reason;
    };
    /// The PEM chain the server takes: the certificate text, then "\r\n" and
    /// the chain text when there is a chain file, each without a leading
    /// byte-order mark. When every PEM block of it reads, its certificates
    /// alone, each as a plain block, so that trusted certificates after the
    /// first are sent too; otherwise the text as it stands, so that loading it
    /// gives OpenSSL's reason.
    static std::string servedCertificates(const std::string& certificate, const std::optional<std::string>& chain);
    /// Loads a set as the server loads its three files (servedCertificates,
    /// then the key without a leading byte-order mark) into a TLS server
    /// context at securityLevel (none: the machine's default), and checks the
    /// leaf and each chain certificate as a handshake at that level does: key
    /// size, and signature digest unless self-signed. None when the server
    /// would serve the set.
    static std::optional<ServeRefusal> serveRefusal(const std::string& certificate,
                                                    const std::optional<std::string>& chain, const std::string& key,
                                                    std::optional<int> securityLevel = std::nullopt);

    // Self-signed certificates.

    /// Creates an RSA-4096 key and a self-signed server certificate for hostName,
    /// valid 3650 days, writes keyFile (mode 0600) and then certFile, and removes
    /// chainFile. On failure err and errText say why.
    static bool createSelfSign(const std::string& hostName, const std::string& certFile, const std::string& keyFile,
                               const std::string& chainFile, bool addOrganizationalUnit, unsigned long& err,
                               std::string& errText, const std::string& logPrefix);
    /// Builds a key pair of bits bits and a self-signed certificate in memory;
    /// a serial that is not positive is replaced by a random positive one.
    /// 0 on success with *cert and *key set (owned by the caller); otherwise a
    /// non-zero code and errText. Objects passed in through *cert and *key are
    /// filled instead of new ones and never freed here.
    static std::int32_t mkit(X509** cert, EVP_PKEY** key, std::int32_t bits, std::int32_t serial, std::int32_t days,
                             std::string commonName, std::string altName, bool addOrganizationalUnit,
                             std::string& errText);

    // Import of PEM and PKCS#12 material.

    /// Checks certificate, key (which must be the certificate's) and (when
    /// chainLength is not 0) chain PEM text, each at most 2 MiB, then replaces
    /// the three files together: the certificate and chain files with the
    /// certificates of their texts, re-encoded as PEM (nothing else of the
    /// text, a private key above all, reaches these public files), the key
    /// file with the key text (a leading byte-order mark dropped; without a
    /// chain the chain file is removed). Nothing is replaced when two of the
    /// files are one, a check fails or what stands at a file's place, the
    /// chain's included, is not a regular file of up to 2 MiB (a FIFO, a
    /// folder) or nothing; a failure after a file was replaced puts back what
    /// stood before, and errText names what could not be put back.
    static bool checkPEMAndWritePEM(const char* cert, std::uint64_t certLength, const char* key,
                                    std::uint64_t keyLength, const char* chain, std::uint64_t chainLength,
                                    const std::string& certFile, const std::string& keyFile,
                                    const std::string& chainFile, std::string& commonName, unsigned long& err,
                                    std::string& errText, const std::string& logPrefix);
    /// True when data holds a PEM certificate; commonName receives its first "CN".
    static bool checkPemCertInMemory(const char* data, std::uint64_t length, std::string& commonName,
                                     unsigned long& err, std::string& errText, const std::string& logPrefix);
    /// True when data holds an unencrypted PEM private key.
    static bool checkPemKeyInMemory(const char* data, std::uint64_t length, unsigned long& err, std::string& errText,
                                    const std::string& logPrefix);
    /// True when data holds at least one PEM certificate.
    static bool checkPemChainInMemory(const char* data, std::uint64_t length, unsigned long& err, std::string& errText,
                                      const std::string& logPrefix);
    /// Unpacks a PKCS#12 archive of at most 2 MiB (older algorithms included)
    /// and replaces the three files together: the certificate with its text
    /// dump, the key as PKCS#8 PEM, the further certificates as the chain
    /// (removed when there are none); none may come to more than 2 MiB.
    /// Failures replace nothing, as for checkPEMAndWritePEM.
    static bool checkPFXAndWritePEM(const char* pfx, std::uint64_t pfxLength, const char* password,
                                    const std::string& certFile, const std::string& keyFile,
                                    const std::string& chainFile, std::string& commonName, unsigned long& err,
                                    std::string& errText, const std::string& logPrefix);

    // Signing requests, signatures and digests.

    /// A new RSA-4096 (or EC P-256) key and a SHA-256 signing request for
    /// names (the first is the subject's CN, all are DNS alternative names):
    /// csr receives the request's DER in base64url, key the key's PEM.
    static bool makeCertificateSigningRequest(const std::vector<std::string>& names, std::string& csr, std::string& key,
                                              bool useEc, const std::string& logPrefix);
    /// The SHA-256 signature of data with key, in base64url; empty on failure.
    static std::string sign(const std::string& data, EVP_PKEY* key, const std::string& logPrefix);
    /// Appends to out a detached PKCS#7 signature (DER) of data by the
    /// certificate's key, carrying the certificate and the chain.
    static bool signData(const std::string& cert, const std::string& chain, const std::string& key,
                         const std::string& data, std::string& out, const std::string& logPrefix);
    /// The SHA-256 digest of data in base64url; empty on failure.
    static std::string sha256USBase64(const std::string& data, const std::string& logPrefix);
    /// sha256USBase64 of text without its white space.
    static std::string sha256USBase64Compact(const std::string& text);
    /// The 32 raw bytes of HMAC-SHA256 of data under key; empty on failure.
    static std::string hmacSha256(std::string key, std::string data);
    /// The number's big-endian magnitude in base64url; empty for zero.
    static std::string bignumToBase64Url(const BIGNUM* number);
    /// Everything that can still be read from bio.
    static std::string bioToString(BIO* bio);
    /// Everything that can still be read from bio.
    static std::vector<unsigned char> bioToVector(BIO* bio);

    // Validation.

    /// Verifies certPem with the untrusted chain chainPem against the trust
    /// store and checks it for hostName. verifyResult: 0, OpenSSL's
    /// verification error, 62 for a host-name mismatch, or 1 when the check
    /// could not run. True when it is 0.
    bool validateCertificate(const std::string& certPem, const std::string& chainPem, const std::string& hostName,
                             std::uint32_t& verifyResult, const std::string& logPrefix);
    /// The same for the certificate and chain the peer of ssl presented: certPem
    /// receives the certificate, chainPem has the chain appended, errText the
    /// verification error's text.
    bool validateCertificate(SSL* ssl, const std::string& hostName, std::string& certPem, std::string& chainPem,
                             std::uint32_t& verifyResult, std::string& errText, const std::string& logPrefix);
    /// True when a subjectAltName entry or, failing those, the subject's CN matches hostName.
    static bool checkHostName(X509* cert, const std::string& hostName, const std::string& logPrefix);
    /// True when the certificate name certName (a "*." wildcard allowed) stands for hostName.
    static bool hostNameMatches(const std::string& certName, const std::string& hostName);

    // Certificate records.

    /// The record of the first PEM certificate in file, or the reason it could not be read.
    static Certificate loadCertificate(const std::string& file);
    /// The record of certificate, which stays the caller's.
    static Certificate loadCertificate(X509* certificate);
    /// The time as seconds since 1970 (UTC), or -1 when it is too short.
    static std::int64_t asn1UtcTimeToTime(const ASN1_TIME* time);

    // Backup, restore and removal.

    /// Copies certificate, key and chain to the backup names together (a stale
    /// chain backup is removed when there is no chain). A source that is no
    /// regular file of up to 2 MiB fails its copy; any failure, two of the six
    /// names for one file included, leaves every backup as it stood.
    static bool backupCertificate(const std::string& certFile, const std::string& keyFile, const std::string& chainFile,
                                  const std::string& certBackup, const std::string& keyBackup,
                                  const std::string& chainBackup, const std::string& logPrefix);
    /// Replaces the live files with the backups together (without a chain
    /// backup the live chain is removed), then removes the backups. A backup
    /// that is no regular file of up to 2 MiB fails its copy, and a key backup
    /// that is not the certificate backup's key fails the restore; any
    /// failure, two of the six names for one file included, leaves every live
    /// file as it stood, as for checkPEMAndWritePEM.
    static bool restoreCertificate(const std::string& certFile, const std::string& keyFile,
                                   const std::string& chainFile, const std::string& certBackup,
                                   const std::string& keyBackup, const std::string& chainBackup,
                                   const std::string& logPrefix);
    /// Removes the three files; false when one that exists could not be removed.
    static bool removeCertificate(const std::string& certFile, const std::string& keyFile, const std::string& chainFile,
                                  const std::string& logPrefix);
    /// True when something (a file, a folder, ...) exists at path.
    static bool fileExists(const std::string& path);

private:
    X509StorePtr trustedStore;
};

}  // namespace quenmark::certificate
