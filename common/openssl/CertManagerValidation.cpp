#include <arpa/inet.h>
#include <log4cplus/loggingmacros.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <optional>

#include "common/openssl/CertManager.hpp"
#include "common/openssl/CertManagerHelpers.hpp"

// Verification of certificates against the trust store and a host name.
namespace quenmark::certificate {

using detail::logger;

namespace {

// The operation stopped before the chain was verified.
constexpr std::uint32_t kNotVerified = 1;

// The address in binary form (4 or 16 bytes), or nothing for a name.
std::optional<std::string> addressBytes(const std::string& text) {
    std::array<unsigned char, 16> address{};
    if (inet_pton(AF_INET6, text.c_str(), address.data()) == 1) {
        return std::string(address.begin(), address.end());
    }
    if (inet_pton(AF_INET, text.c_str(), address.data()) == 1) {
        return std::string(address.begin(), address.begin() + 4);
    }
    return std::nullopt;
}

// The lower-cased labels between the dots; empty labels count.
std::vector<std::string> labelsOf(const std::string& name) {
    std::vector<std::string> labels(1);
    for (const char c : name) {
        if (c == '.') {
            labels.emplace_back();
        } else {
            labels.back() += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    }
    return labels;
}

bool isHostLabel(const std::string& label) {
    return !label.empty() && std::all_of(label.begin(), label.end(), [](const char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// "*" stands for one host label only as the whole left-most label with at
// least two non-empty labels after it, so "*.com" and "f*.example.com" are
// no wildcards.
bool wildcardMatches(const std::vector<std::string>& pattern, const std::string& hostLabel) {
    return pattern.front() == "*" && pattern.size() >= 3 &&
           std::none_of(pattern.begin() + 1, pattern.end(), [](const std::string& label) { return label.empty(); }) &&
           isHostLabel(hostLabel);
}

// Cut at its zero byte, such a name would read as another, shorter one
// ("www.bank.com\0.evil.example"), so it stands for no host at all.
bool holdsZeroByte(const ASN1_STRING* name) {
    const unsigned char* const bytes = ASN1_STRING_get0_data(name);
    const unsigned char* const end = bytes + ASN1_STRING_length(name);
    return std::find(bytes, end, '\0') != end;
}

// Builds the trust store when there is none; false after logging when it cannot be had.
bool ensureStore(CertManager& manager, const std::string& logPrefix) {
    if (manager.getTrustedStore() == nullptr) {
        manager.initCertStore("");
    }
    if (manager.getTrustedStore() == nullptr) {
        LOG4CPLUS_ERROR(logger(), logPrefix << "Cannot validate the certificate without working certificate store!");
        return false;
    }
    return true;
}

// The verification result of certificate with the untrusted chain; nothing
// when the verification could not run (logged, the error text in errText).
std::optional<std::uint32_t> verify(X509_STORE* store, X509* certificate, STACK_OF(X509) * chain, std::string& errText,
                                    const std::string& logPrefix) {
    const X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context) {
        errText = detail::logOpenSslFailure("X509_STORE_CTX_new", logPrefix);
        return std::nullopt;
    }
    if (X509_STORE_CTX_init(context.get(), store, certificate, chain) != 1) {
        errText = detail::logOpenSslFailure("X509_STORE_CTX_init", logPrefix);
        return std::nullopt;
    }
    const bool verified = X509_verify_cert(context.get()) == 1;
    const int result = verified ? X509_V_OK : X509_STORE_CTX_get_error(context.get());
    // A failed verification is a result, not an error for the next caller.
    ERR_clear_error();
    return static_cast<std::uint32_t>(result);
}

// The verification's result and, when the chain holds, the host-name check.
bool verifyForHost(X509_STORE* store, X509* certificate, STACK_OF(X509) * chain, const std::string& hostName,
                   std::uint32_t& verifyResult, std::string& errText, const std::string& logPrefix) {
    const auto result = verify(store, certificate, chain, errText, logPrefix);
    if (!result) {
        return false;
    }
    verifyResult = *result;
    if (verifyResult == X509_V_OK && !CertManager::checkHostName(certificate, hostName, logPrefix)) {
        verifyResult = X509_V_ERR_HOSTNAME_MISMATCH;
    }
    errText = verifyResult == X509_V_OK ? "" : X509_verify_cert_error_string(static_cast<long>(verifyResult));
    return verifyResult == X509_V_OK;
}

// Pushes every PEM certificate of text onto chain; false after logging when that fails.
bool readChain(const std::string& text, STACK_OF(X509) * chain, const std::string& logPrefix) {
    const BioPtr bio = detail::memoryBio(text.data(), text.size());
    if (!bio) {
        detail::logOpenSslFailure("BIO_new_mem_buf", logPrefix);
        return false;
    }
    while (X509Ptr certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        if (sk_X509_push(chain, certificate.get()) == 0) {
            detail::logOpenSslFailure("sk_X509_push", logPrefix);
            return false;
        }
        certificate.release();
    }
    // The end of the text leaves an error that belongs to nobody.
    ERR_clear_error();
    return true;
}

// The certificate as PEM; nothing after logging, with the error text in errText.
std::optional<std::string> pemText(X509* certificate, std::string& errText, const std::string& logPrefix) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        errText = detail::logOpenSslFailure("BIO_new_mem_buf", logPrefix);
        return std::nullopt;
    }
    if (PEM_write_bio_X509(bio.get(), certificate) != 1) {
        errText = detail::logOpenSslFailure("PEM_write_bio_X509", logPrefix);
        return std::nullopt;
    }
    return CertManager::bioToString(bio.get());
}

}  // namespace

bool CertManager::validateCertificate(const std::string& certPem, const std::string& chainPem,
                                      const std::string& hostName, std::uint32_t& verifyResult,
                                      const std::string& logPrefix) {
    ERR_clear_error();
    verifyResult = kNotVerified;
    if (!ensureStore(*this, logPrefix)) {
        return false;
    }
    const X509StackPtr chain(sk_X509_new_null());
    if (!chain) {
        detail::logOpenSslFailure("sk_X509_new_null", logPrefix);
        return false;
    }
    if (!readChain(chainPem, chain.get(), logPrefix)) {
        return false;
    }
    const BioPtr bio = detail::memoryBio(certPem.data(), certPem.size());
    if (!bio) {
        detail::logOpenSslFailure("BIO_new_mem_buf", logPrefix);
        return false;
    }
    const X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
        detail::logOpenSslFailure("PEM_read_bio_X509", logPrefix);
        return false;
    }
    std::string errText;
    return verifyForHost(trustedStore.get(), certificate.get(), chain.get(), hostName, verifyResult, errText,
                         logPrefix);
}

bool CertManager::validateCertificate(SSL* ssl, const std::string& hostName, std::string& certPem,
                                      std::string& chainPem, std::uint32_t& verifyResult, std::string& errText,
                                      const std::string& logPrefix) {
    ERR_clear_error();
    verifyResult = kNotVerified;
    if (!ensureStore(*this, logPrefix)) {
        return false;
    }
    const X509Ptr peer(SSL_get1_peer_certificate(ssl));
    if (!peer) {
        LOG4CPLUS_ERROR(logger(),
                        logPrefix << "SSL_get_peer_certificate failed! Could not get certificate from socket.");
        return false;
    }
    const auto peerPem = pemText(peer.get(), errText, logPrefix);
    if (!peerPem) {
        return false;
    }
    certPem = *peerPem;
    // The chain belongs to the connection.
    STACK_OF(X509)* const chain = SSL_get_peer_cert_chain(ssl);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
        const auto pem = pemText(sk_X509_value(chain, i), errText, logPrefix);
        if (!pem) {
            return false;
        }
        chainPem += *pem;
    }
    return verifyForHost(trustedStore.get(), peer.get(), chain, hostName, verifyResult, errText, logPrefix);
}

bool CertManager::checkHostName(X509* cert, const std::string& hostName, const std::string& logPrefix) {
    const GeneralNamesPtr altNames = detail::altNamesOf(cert);
    for (int i = 0; altNames && i < sk_GENERAL_NAME_num(altNames.get()); ++i) {
        const GENERAL_NAME* const entry = sk_GENERAL_NAME_value(altNames.get(), i);
        if (entry->type == GEN_DNS && holdsZeroByte(entry->d.dNSName)) {
            continue;
        }
        const auto name = detail::altNameText(entry, logPrefix);
        if (name && hostNameMatches(*name, hostName)) {
            return true;
        }
    }
    const ASN1_STRING* const commonName = detail::commonNameData(cert);
    return commonName != nullptr && !holdsZeroByte(commonName) && hostNameMatches(detail::commonNameOf(cert), hostName);
}

bool CertManager::hostNameMatches(const std::string& certName, const std::string& hostName) {
    if (certName.empty()) {
        return false;
    }
    // Addresses are compared as addresses, never through a wildcard.
    const auto certAddress = addressBytes(certName);
    const auto hostAddress = addressBytes(hostName);
    if (certAddress || hostAddress) {
        return certAddress && hostAddress && *certAddress == *hostAddress;
    }
    const auto pattern = labelsOf(certName);
    const auto host = labelsOf(hostName);
    if (pattern.size() != host.size() || !std::equal(pattern.begin() + 1, pattern.end(), host.begin() + 1)) {
        return false;
    }
    return pattern.front() == host.front() || wildcardMatches(pattern, host.front());
}

}  // namespace quenmark::certificate
