#include <log4cplus/loggingmacros.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <ctime>
#include <optional>

#include "common/openssl/CertManager.hpp"
#include "common/openssl/CertManagerHelpers.hpp"

// The checks of the certificate and key files the server loads, and of the set it serves.
namespace quenmark::certificate {

using detail::InputFile;
using detail::logger;

namespace {

// The whole file, within the size limits; logs and gives nothing otherwise.
std::optional<std::string> readCheckedFile(const std::string& file, const char* openFailureText,
                                           const std::string& logPrefix) {
    InputFile input = detail::readInputFile(file);
    switch (input.status) {
        case InputFile::Status::CannotOpen:
            LOG4CPLUS_ERROR(logger(), logPrefix << openFailureText << file << "'  failed with error " << input.error);
            return std::nullopt;
        case InputFile::Status::Empty:
            LOG4CPLUS_ERROR(logger(), logPrefix << "file '" << file << "'  has a length of 0.");
            return std::nullopt;
        case InputFile::Status::TooLarge:
            LOG4CPLUS_ERROR(logger(), logPrefix << "file '" << file << "'  has a length larger than 2 MB.");
            return std::nullopt;
        case InputFile::Status::Read:
            break;
    }
    return std::move(input.data);
}

// A read-only BIO over data without its byte-order mark; data must outlive it.
BioPtr inputBio(const std::string& data, const std::string& logPrefix) {
    const char* start = nullptr;
    std::size_t length = 0;
    CertManager::skipUtf8Bom(data.data(), data.size(), &start, &length);
    BioPtr bio = detail::memoryBio(start, length);
    if (!bio) {
        LOG4CPLUS_ERROR(logger(), logPrefix << " BIO_new_mem_buf failed ");
    }
    return bio;
}

std::vector<std::string> namesOf(X509* certificate, const std::string& commonName, const std::string& logPrefix) {
    std::vector<std::string> names;
    if (!commonName.empty()) {
        names.push_back(commonName);
    }
    const GeneralNamesPtr altNames = detail::altNamesOf(certificate);
    for (int i = 0; altNames && i < sk_GENERAL_NAME_num(altNames.get()); ++i) {
        const auto name = detail::altNameText(sk_GENERAL_NAME_value(altNames.get(), i), logPrefix);
        if (name && std::find(names.begin(), names.end(), *name) == names.end()) {
            names.push_back(*name);
        }
    }
    return names;
}

std::optional<std::int64_t> secondsSinceEpoch(const ASN1_TIME* time) {
    std::tm calendar{};
    if (ASN1_TIME_to_tm(time, &calendar) != 1) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(::timegm(&calendar));
}

// Writes the validity bounds that are asked for; false after logging when one cannot be converted.
bool readValidity(X509* certificate, std::int64_t* validFrom, std::int64_t* validTo, const std::string& logPrefix) {
    if (validTo != nullptr) {
        const auto seconds = secondsSinceEpoch(X509_get0_notAfter(certificate));
        if (!seconds) {
            LOG4CPLUS_ERROR(logger(), logPrefix << "ASN1_TIME_to_tm failed for valid to date!");
            return false;
        }
        *validTo = *seconds;
    }
    if (validFrom != nullptr) {
        const auto seconds = secondsSinceEpoch(X509_get0_notBefore(certificate));
        if (!seconds) {
            LOG4CPLUS_ERROR(logger(), logPrefix << "ASN1_TIME_to_tm failed for valid from date!");
            return false;
        }
        *validFrom = *seconds;
    }
    return true;
}

// The text as the server reads a file: without a leading byte-order mark.
std::string asServerReads(const std::string& text) {
    const auto [start, length] = detail::withoutMark(text.data(), text.size());
    return std::string(start, length);
}

}  // namespace

bool CertManager::checkCertificateFile(const std::string& file, std::string* textAndPem, std::string* der,
                                       std::string* commonName, std::vector<std::string>* names,
                                       std::int64_t* validFrom, std::int64_t* validTo, const std::string& logPrefix) {
    ERR_clear_error();
    const auto data = readCheckedFile(file, "fopen_s of certificate '", logPrefix);
    if (!data) {
        return false;
    }
    BioPtr bio = inputBio(*data, logPrefix);
    if (!bio) {
        return false;
    }
    // A TRUSTED CERTIFICATE block is a certificate too: the server loads it as one.
    const X509Ptr certificate(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
    bio.reset();
    if (!certificate) {
        return false;
    }
    if (textAndPem != nullptr) {
        const auto text = detail::certificateText(certificate.get());
        const auto pem = detail::certificatePem(certificate.get());
        *textAndPem = text && pem ? *text + *pem : std::string();
    }
    if (der != nullptr) {
        *der = detail::derOf(certificate.get());
    }
    const std::string name = detail::commonNameOf(certificate.get());
    if (commonName != nullptr) {
        *commonName = name;
    }
    if (names != nullptr) {
        *names = namesOf(certificate.get(), name, logPrefix);
    }
    return readValidity(certificate.get(), validFrom, validTo, logPrefix);
}

bool CertManager::checkKeyFile(const std::string& file, std::string* pem, const std::string& logPrefix) {
    ERR_clear_error();
    const auto data = readCheckedFile(file, "fopen_s of key file '", logPrefix);
    if (!data) {
        return false;
    }
    BioPtr bio = inputBio(*data, logPrefix);
    if (!bio) {
        return false;
    }
    const EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, detail::noPassword, nullptr));
    bio.reset();
    if (!key) {
        LOG4CPLUS_ERROR(logger(), logPrefix << "No or invalid private key: " << file);
        return false;
    }
    if (pem != nullptr) {
        *pem = detail::privateKeyPem(key.get()).value_or(std::string());
    }
    return true;
}

std::string CertManager::servedCertificates(const std::string& certificate, const std::optional<std::string>& chain) {
    std::string text = asServerReads(certificate);
    if (chain) {
        text += "\r\n" + asServerReads(*chain);
    }
    // A PEM chain is read as plain blocks after its first certificate, which
    // would leave out a trusted intermediate.
    auto certificates = detail::certificatesPem(text.data(), text.size());
    ERR_clear_error();
    return certificates ? std::move(*certificates) : text;
}

std::optional<CertManager::ServeRefusal> CertManager::serveRefusal(const std::string& certificate,
                                                                   const std::optional<std::string>& chain,
                                                                   const std::string& key,
                                                                   const std::optional<int> securityLevel) {
    ERR_clear_error();
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
    SSL_CTX* const handle = context.native_handle();
    if (securityLevel) {
        SSL_CTX_set_security_level(handle, *securityLevel);
    }
    // An encrypted key fails instead of asking on the console.
    SSL_CTX_set_default_passwd_cb(handle, detail::noPassword);
    const std::string certificates = servedCertificates(certificate, chain);
    const std::string keyText = asServerReads(key);
    boost::system::error_code error;
    context.use_certificate_chain(boost::asio::buffer(certificates), error);
    if (!error) {
        context.use_private_key(boost::asio::buffer(keyText), boost::asio::ssl::context::pem, error);
    }
    if (error) {
        ERR_clear_error();
        // The reason as the server's start reports it.
        return ServeRefusal{static_cast<unsigned long>(error.value()), error.message()};
    }
    // The server takes the chain unchecked, and every handshake then fails on
    // a certificate below the security level. Adding each to a chain of our
    // own checks it the same way.
    STACK_OF(X509)* further = nullptr;
    SSL_CTX_get_extra_chain_certs_only(handle, &further);
    for (int i = 0; i < sk_X509_num(further); ++i) {
        if (SSL_CTX_add1_chain_cert(handle, sk_X509_value(further, i)) != 1) {
            const unsigned long code = ERR_get_error();
            ERR_clear_error();
            const char* const reason = ERR_reason_error_string(code);
            return ServeRefusal{code, reason != nullptr ? reason : "unknown error"};
        }
    }
    return std::nullopt;
}

}  // namespace quenmark::certificate
