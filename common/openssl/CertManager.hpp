#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/openssl/OpenSslTypes.hpp"

namespace quenmark::certificate {

/// The system's certificate tooling: a trust store built from OpenSSL's default
/// locations and the system's root certificates, and stateless operations that
/// check and create PEM certificate and key files. Every operation logs through
/// the "CertManager" logger, each line led by the caller's log prefix.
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

    /// Reads the first PEM certificate of file (1 byte to 2 MiB) and fills every
    /// output that is not null: text dump and PEM, DER, common name, the common
    /// name and subjectAltName entries without duplicates, and the validity in
    /// seconds since 1970 (UTC). False when the file or certificate cannot be read.
    static bool checkCertificateFile(const std::string& file, std::string* textAndPem, std::string* der,
                                     std::string* commonName, std::vector<std::string>* names, std::int64_t* validFrom,
                                     std::int64_t* validTo, const std::string& logPrefix);
    /// Reads the unencrypted PEM private key of file (1 byte to 2 MiB); pem, when
    /// not null, receives it as unencrypted PKCS#8 PEM.
    static bool checkKeyFile(const std::string& file, std::string* pem, const std::string& logPrefix);

    /// Creates an RSA-4096 key and a self-signed server certificate for hostName,
    /// valid 3650 days, writes keyFile (mode 0600) and then certFile, and removes
    /// chainFile. On failure err and errText say why.
    static bool createSelfSign(const std::string& hostName, const std::string& certFile, const std::string& keyFile,
                               const std::string& chainFile, bool addOrganizationalUnit, unsigned long& err,
                               std::string& errText, const std::string& logPrefix);
    /// Builds a key pair of bits bits and a self-signed certificate in memory.
    /// 0 on success with *cert and *key set (owned by the caller); otherwise a
    /// non-zero code and errText. Objects passed in through *cert and *key are
    /// filled instead of new ones and never freed here.
    static std::int32_t mkit(X509** cert, EVP_PKEY** key, std::int32_t bits, std::int32_t serial, std::int32_t days,
                             std::string commonName, std::string altName, bool addOrganizationalUnit,
                             std::string& errText);

private:
    X509StorePtr trustedStore;
};

}  // namespace quenmark::certificate
