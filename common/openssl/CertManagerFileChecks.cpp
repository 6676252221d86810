#include <log4cplus/loggingmacros.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "common/openssl/CertManager.hpp"
#include "common/openssl/CertManagerHelpers.hpp"

// The checks of the certificate and key files the server loads.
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
    const X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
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

}  // namespace quenmark::certificate
