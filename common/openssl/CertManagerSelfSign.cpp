#include <arpa/inet.h>
#include <log4cplus/loggingmacros.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/algorithm/string/trim.hpp>
#include <ctime>
#include <optional>

#include "common/openssl/CertManager.hpp"
#include "common/openssl/CertManagerHelpers.hpp"
#include "common/platform/FileContent.hpp"

// Self-signed server certificates and their key and certificate files.
namespace quenmark::certificate {

using detail::logger;

namespace {

// The fixed parts of the self-signed certificate's subject and issuer.
constexpr const char* kCountry = "AT";
constexpr const char* kState = "Upper Vesland";
constexpr const char* kLocality = "Harnwick";
constexpr const char* kOrganization = "Quenmark";
constexpr const char* kOrganizationalUnit = "RAZO";
constexpr const char* kEmailAddress = "office@quenmark.invalid";

constexpr std::size_t kRandomSerialBytes = 16;

// The reason of the oldest queued OpenSSL error, or 1 when there is none.
std::int32_t openSslFailureCode() {
    const int reason = ERR_GET_REASON(ERR_get_error());
    return reason == 0 ? 1 : reason;
}

// A serial that is not positive becomes 16 random bytes with the top bit
// clear: browsers refuse a new certificate whose issuer and serial equal one
// they have seen, which a regenerated certificate for the same host would be.
bool setSerial(X509* certificate, std::int32_t serial) {
    if (serial > 0) {
        return ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial) == 1;
    }
    std::array<unsigned char, kRandomSerialBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return false;
    }
    bytes[0] &= 0x7F;
    const BignumPtr number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr;
}

struct NameEntry {
    const char* field;
    std::string value;
    std::string errorText;
};

std::vector<NameEntry> nameEntries(const std::string& commonName, bool addOrganizationalUnit) {
    std::vector<NameEntry> entries = {
        {"C", kCountry, "Could not add attribute C with value AT to a X509_NAME_OBJECT"},
        {"ST", kState, "Could not add attribute ST with value Upper Vesland to a X509_NAME_OBJECT"},
        {"L", kLocality, "Could not add attribute L with value Harnwick to a X509_NAME_OBJECT"},
        {"O", kOrganization, "Could not add attribute O to a X509_NAME_OBJECT"}};
    if (addOrganizationalUnit) {
        entries.push_back({"OU", kOrganizationalUnit, "Could not add attribute OU to a X509_NAME_OBJECT"});
    }
    entries.push_back(
        {"CN", commonName, "Could not add attribute CN with value " + commonName + " to a X509_NAME_OBJECT"});
    entries.push_back(
        {"emailAddress", kEmailAddress,
         std::string("Could not add attribute emailAddress with value ") + kEmailAddress + " to a X509_NAME_OBJECT"});
    return entries;
}

// The error text of the first entry that cannot be added.
std::optional<std::string> addNameEntries(X509_NAME* name, const std::vector<NameEntry>& entries) {
    for (const auto& entry : entries) {
        const auto* value = reinterpret_cast<const unsigned char*>(entry.value.c_str());
        if (name == nullptr || X509_NAME_add_entry_by_txt(name, entry.field, MBSTRING_ASC, value, -1, -1, 0) != 1) {
            return entry.errorText;
        }
    }
    return std::nullopt;
}

bool isIpAddress(const std::string& text) {
    std::array<unsigned char, 16> address{};
    return inet_pton(AF_INET6, text.c_str(), address.data()) == 1 ||
           inet_pton(AF_INET, text.c_str(), address.data()) == 1;
}

// One extension of the certificate: its configuration value and the error texts of its two steps.
struct CertificateExtension {
    int nid;
    std::string value;
    const char* createText;
    const char* addText;
};

std::vector<CertificateExtension> certificateExtensions(const std::string& altName) {
    std::vector<CertificateExtension> extensions;
    if (!altName.empty()) {
        extensions.push_back({NID_subject_alt_name, (isIpAddress(altName) ? "IP:" : "DNS:") + altName,
                              "Could not create extension subjectAltName", "Could not add extension subjectAltName"});
        extensions.push_back({NID_netscape_ssl_server_name, altName, "Could not set NID_netscape_ssl_server_name",
                              "Could not add extension NID_netscape_ssl_server_name"});
    }
    extensions.push_back({NID_key_usage, "Key Encipherment, Data Encipherment, digitalSignature",
                          "Could not set NID_key_usage", "Could not add extension NID_key_usage"});
    extensions.push_back({NID_ext_key_usage, "TLS Web Server Authentication", "Could not set NID_ext_key_usage",
                          "Could not add extension NID_ext_key_usage"});
    return extensions;
}

// The error text of the first extension that cannot be created or added.
std::optional<std::string> addExtensions(X509* certificate, const std::string& altName) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    for (const auto& extension : certificateExtensions(altName)) {
        const X509ExtensionPtr made(X509V3_EXT_nconf_nid(nullptr, &context, extension.nid, extension.value.c_str()));
        if (!made) {
            return extension.createText;
        }
        if (X509_add_ext(certificate, made.get(), -1) != 1) {
            return extension.addText;
        }
    }
    return std::nullopt;
}

// Names, extensions and signature of a certificate whose key is set; the
// error text of the failing step.
std::optional<std::string> fillCertificate(X509* certificate, EVP_PKEY* key, const std::string& commonName,
                                           const std::string& altName, bool addOrganizationalUnit) {
    const auto entries = nameEntries(commonName, addOrganizationalUnit);
    const X509NamePtr issuer(X509_NAME_new());
    if (auto failure = addNameEntries(issuer.get(), entries)) {
        return failure;
    }
    X509_set_issuer_name(certificate, issuer.get());
    if (auto failure = addNameEntries(X509_get_subject_name(certificate), entries)) {
        return failure;
    }
    if (auto failure = addExtensions(certificate, altName)) {
        return failure;
    }
    if (X509_sign(certificate, key, EVP_sha256()) == 0) {
        return std::string("X509_sign failed!");
    }
    return std::nullopt;
}

// The two files' contents.
struct SelfSignedContents {
    std::string key;
    std::string certificate;
};

// The key's PEM and the certificate's text dump and PEM; on failure logs and says why in err and errText.
std::optional<SelfSignedContents> selfSignedContents(X509* certificate, EVP_PKEY* key, unsigned long& err,
                                                     std::string& errText, const std::string& logPrefix) {
    const auto fail = [&](const char* logText, const char* text) {
        LOG4CPLUS_WARN(logger(), logPrefix << logText);
        err = ERR_get_error();
        errText = text;
        return std::nullopt;
    };
    const auto keyPem = detail::privateKeyPem(key);
    if (!keyPem) {
        return fail("PEM_write_bio_PrivateKey failed!", "PEM_write_bio_PrivateKey failed!");
    }
    const auto text = detail::certificateText(certificate);
    if (!text) {
        return fail("X509_print_ex failed!", "X509_print_ex failed");
    }
    const auto pem = detail::certificatePem(certificate);
    if (!pem) {
        return fail("PEM_write_bio_X509 failed!", "PEM_write_bio_X509 failed!");
    }
    return SelfSignedContents{*keyPem, *text + *pem};
}

// Each file is replaced whole; the key goes first, since a certificate on
// disk without its key would make every later start refuse to run.
bool writeKeyThenCertificate(const SelfSignedContents& contents, const std::string& certFile,
                             const std::string& keyFile, unsigned long& err, std::string& errText,
                             const std::string& logPrefix) {
    if (const int error = platform::replaceFileContent(keyFile, contents.key, detail::kPrivateKeyMode); error != 0) {
        LOG4CPLUS_WARN(logger(), logPrefix << (detail::isCreationError(error) ? "Error writing private key file"
                                                                              : "Error writing private key pem file"));
        err = static_cast<unsigned long>(error);
        errText = detail::errnoText(error);
        return false;
    }
    const int error = platform::replaceFileContent(certFile, contents.certificate, detail::kCertificateMode);
    if (error != 0) {
        // The caller reports a certificate file that cannot be created.
        if (!detail::isCreationError(error)) {
            LOG4CPLUS_WARN(logger(), logPrefix << "Error writing pem file");
        }
        err = static_cast<unsigned long>(error);
        errText = detail::errnoText(error);
        return false;
    }
    return true;
}

}  // namespace

std::int32_t CertManager::mkit(X509** cert, EVP_PKEY** key, std::int32_t bits, std::int32_t serial, std::int32_t days,
                               std::string commonName, std::string altName, bool addOrganizationalUnit,
                               std::string& errText) {
    ERR_clear_error();
    boost::algorithm::trim(altName);
    boost::algorithm::trim(commonName);
    // Objects handed in by the caller stay the caller's; only new ones are owned here.
    EvpPkeyPtr ownedKey(*key == nullptr ? EVP_PKEY_new() : nullptr);
    EVP_PKEY* const keyObject = *key != nullptr ? *key : ownedKey.get();
    if (keyObject == nullptr) {
        errText = "Could not create new EVP PKEY";
        return 1;
    }
    X509Ptr ownedCertificate(*cert == nullptr ? X509_new() : nullptr);
    X509* const certificate = *cert != nullptr ? *cert : ownedCertificate.get();
    if (certificate == nullptr) {
        errText = "Could not create new X509";
        return 1;
    }
    if (!detail::generateRsaKey(keyObject, bits)) {
        errText = "RSA_generate_key_ex failed!";
        return 1;
    }
    X509_set_version(certificate, 2);
    if (!setSerial(certificate, serial)) {
        errText = "Could not set the serial number";
        return openSslFailureCode();
    }
    // One reading of the clock for both ends, so the validity is exactly the days asked for.
    std::time_t now = std::time(nullptr);
    X509_time_adj_ex(X509_getm_notBefore(certificate), 0, 0, &now);
    X509_time_adj_ex(X509_getm_notAfter(certificate), days, 0, &now);
    X509_set_pubkey(certificate, keyObject);
    if (auto failure = fillCertificate(certificate, keyObject, commonName, altName, addOrganizationalUnit)) {
        errText = *failure;
        return openSslFailureCode();
    }
    *cert = certificate;
    *key = keyObject;
    ownedCertificate.release();
    ownedKey.release();
    return 0;
}

bool CertManager::createSelfSign(const std::string& hostName, const std::string& certFile, const std::string& keyFile,
                                 const std::string& chainFile, bool addOrganizationalUnit, unsigned long& err,
                                 std::string& errText, const std::string& logPrefix) {
    ERR_clear_error();
    X509* newCertificate = nullptr;
    EVP_PKEY* newKey = nullptr;
    const std::int32_t code =
        mkit(&newCertificate, &newKey, 4096, 0, 3650, hostName, hostName, addOrganizationalUnit, errText);
    if (code != 0) {
        LOG4CPLUS_ERROR(logger(), logPrefix << "mkit failed with error " << code << " and error message: " << errText);
        return false;
    }
    const X509Ptr certificate(newCertificate);
    const EvpPkeyPtr key(newKey);
    const auto contents = selfSignedContents(certificate.get(), key.get(), err, errText, logPrefix);
    if (!contents || !writeKeyThenCertificate(*contents, certFile, keyFile, err, errText, logPrefix)) {
        return false;
    }
    detail::removeIfPresent(chainFile, logPrefix);
    return true;
}

}  // namespace quenmark::certificate
