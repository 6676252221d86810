/*
 * Builds and holds the trust store used for certificate validation, and provides OpenSSL error
 * text and byte-order-mark helpers. init loads OpenSSL's error strings, then initCertStore frees
 * any old store and builds a new one. The new store gets OpenSSL's default paths, a file lookup
 * and each decodable certificate of the system root bundle. The store moves into trustedStore only
 * after all these steps succeed. deinit and the destructor release it through the owning pointer.
 */
#include "common/openssl/CertManager.hpp"

#include <log4cplus/loggingmacros.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>

#include "common/openssl/CertManagerHelpers.hpp"
#include "common/platform/MachinePaths.hpp"

namespace quenmark::certificate {

using detail::logger;

namespace {

constexpr std::size_t kOpenSslErrorTextBytes = 512;

// Adds the certificate's root certificates from the system bundle; the store
// keeps its own reference to each. A block that does not decode is skipped.
void addRootCertificates(X509_STORE* store, const std::string& logPrefix) {
    // An empty path opens nothing; a missing bundle is logged but does not fail initCertStore, so
    // the store keeps only the default paths.
    const std::string bundle = platform::trustedRootBundlePath();
    const BioPtr bio(bundle.empty() ? nullptr : BIO_new_file(bundle.c_str(), "r"));
    if (!bio) {
        LOG4CPLUS_ERROR(logger(),
                        logPrefix << "Error opening windows certificate store, no root certificates will be loaded!");
        ERR_clear_error();
        return;
    }
    while (BIO_eof(bio.get()) == 0) {
        // The position saved here lets the loop stop on a failed read that consumed nothing, which
        // would otherwise repeat forever.
        const long position = BIO_tell(bio.get());
        const X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, detail::noPassword, nullptr));
        if (certificate) {
            X509_STORE_add_cert(store, certificate.get());
        } else if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE || BIO_tell(bio.get()) == position) {
            break;  // the end of the bundle, or a failure that read nothing
        }
    }
    // The end of the bundle, duplicates and skipped blocks leave errors that
    // belong to nobody.
    ERR_clear_error();
}

}  // namespace

CertManager::CertManager() = default;

CertManager::~CertManager() = default;

bool CertManager::init(const std::string& logPrefix) {
    ERR_clear_error();
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    if (!initCertStore(logPrefix)) {
        LOG4CPLUS_ERROR(logger(), logPrefix << "Initializing cert store failed!");
        return false;
    }
    return true;
}

bool CertManager::deinit() {
    freeCertStore();
    return true;
}

bool CertManager::initCertStore(const std::string& logPrefix) {
    ERR_clear_error();
    // Freed before the rebuild, so a failed rebuild leaves getTrustedStore returning null rather
    // than the old store.
    freeCertStore();
    X509StorePtr store(X509_STORE_new());
    if (!store) {
        detail::logOpenSslFailure("X509_STORE_new", logPrefix);
        return false;
    }
    if (X509_STORE_set_default_paths(store.get()) != 1) {
        detail::logOpenSslFailure("X509_STORE_set_default_paths", logPrefix);
        return false;
    }
    if (X509_STORE_add_lookup(store.get(), X509_LOOKUP_file()) == nullptr) {
        detail::logOpenSslFailure("X509_STORE_add_lookup", logPrefix);
        return false;
    }
    addRootCertificates(store.get(), logPrefix);
    trustedStore = std::move(store);
    return true;
}

void CertManager::freeCertStore() { trustedStore.reset(); }

void CertManager::getOpenSSLError(unsigned long& code, std::string& text) {
    // Removes the oldest queued error; a code of 0 means the queue was empty.
    code = ERR_get_error();
    if (code == 0) {
        text = "sucess.";
        return;
    }
    std::array<char, kOpenSslErrorTextBytes> buffer{};
    // The text is truncated to fit the buffer and NUL-terminated, so it holds at most 511
    // characters.
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text = buffer.data();
}

void CertManager::skipUtf8Bom(const char* data, std::size_t length, const char** outData, std::size_t* outLength) {
    // Example: 5 bytes starting EF BB BF give data+3 and length 2; input shorter than 3 bytes is
    // returned unchanged.
    const bool hasMark = length >= 3 && static_cast<unsigned char>(data[0]) == 0xEF &&
                         static_cast<unsigned char>(data[1]) == 0xBB && static_cast<unsigned char>(data[2]) == 0xBF;
    *outData = hasMark ? data + 3 : data;
    *outLength = hasMark ? length - 3 : length;
}

}  // namespace quenmark::certificate
