#include "common/openssl/CertManager.hpp"

#include <arpa/inet.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include "common/platform/FileContent.hpp"
#include "common/platform/MachinePaths.hpp"
#include "common/platform/SystemInfo.hpp"

namespace quenmark::certificate {

namespace {

// The fixed parts of the self-signed certificate's subject and issuer.
constexpr const char* kCountry = "AT";
constexpr const char* kState = "Upper Vesland";
constexpr const char* kLocality = "Harnwick";
constexpr const char* kOrganization = "Quenmark";
constexpr const char* kOrganizationalUnit = "RAZO";
constexpr const char* kEmailAddress = "office@quenmark.invalid";

constexpr std::size_t kOpenSslErrorTextBytes = 512;
constexpr std::size_t kCommonNameBytes = 256;
constexpr mode_t kPrivateKeyMode = 0600;
constexpr mode_t kCertificateMode = 0644;

log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("CertManager");
    return instance;
}

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Supplies no password, so that an encrypted key fails at once instead of
// OpenSSL asking for a password on the console.
int noPassword(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*userData*/) { return -1; }

std::string errnoText(int errorNumber) {
    return platform::systemErrorText(errorNumber).value_or("error " + std::to_string(errorNumber));
}

void logOpenSslFailure(const std::string& step, const std::string& logPrefix) {
    unsigned long code = 0;
    std::string text;
    CertManager::getOpenSSLError(code, text);
    LOG4CPLUS_ERROR(logger(), logPrefix << step << " failed with error '" << code << "' and message '" << text << "'!");
}

std::string bioContent(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// The whole file, within the size limits; logs and gives nothing otherwise.
std::optional<std::string> readInputFile(const std::string& file, const char* openFailureText,
                                         const std::string& logPrefix) {
    const FilePtr input(std::fopen(file.c_str(), "r"));
    if (!input) {
        const int error = errno;
        LOG4CPLUS_ERROR(logger(), logPrefix << openFailureText << file << "'  failed with error " << error);
        return std::nullopt;
    }
    const long size = std::fseek(input.get(), 0, SEEK_END) == 0 ? std::ftell(input.get()) : -1;
    std::rewind(input.get());
    if (size == 0) {
        LOG4CPLUS_ERROR(logger(), logPrefix << "file '" << file << "'  has a length of 0.");
        return std::nullopt;
    }
    if (size < 0 || size > CertManager::kMaxFileBytes) {
        LOG4CPLUS_ERROR(logger(), logPrefix << "file '" << file << "'  has a length larger than 2 MB.");
        return std::nullopt;
    }
    std::string data(static_cast<std::size_t>(size), '\0');
    data.resize(std::fread(data.data(), 1, data.size(), input.get()));
    return data;
}

// A read-only BIO over data without its byte-order mark; data must outlive it.
BioPtr inputBio(const std::string& data, const std::string& logPrefix) {
    const char* start = nullptr;
    std::size_t length = 0;
    CertManager::skipUtf8Bom(data.data(), data.size(), &start, &length);
    BioPtr bio(BIO_new_mem_buf(start, static_cast<int>(length)));
    if (!bio) {
        LOG4CPLUS_ERROR(logger(), logPrefix << " BIO_new_mem_buf failed ");
    }
    return bio;
}

// OpenSSL's text dump of the certificate followed by its PEM block; nothing
// when the dump cannot be made.
std::optional<std::string> certificateTextAndPem(X509* certificate) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_print_ex(bio.get(), certificate, 0, 0) != 1) {
        return std::nullopt;
    }
    PEM_write_bio_X509(bio.get(), certificate);
    return bioContent(bio.get());
}

// The key as unencrypted PEM (PKCS#8); nothing when it cannot be written.
std::optional<std::string> privateKeyPem(EVP_PKEY* key) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::nullopt;
    }
    return bioContent(bio.get());
}

std::string derOf(X509* certificate) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || i2d_X509_bio(bio.get(), certificate) != 1) {
        return {};
    }
    return bioContent(bio.get());
}

std::string commonNameOf(X509* certificate) {
    std::array<char, kCommonNameBytes> buffer{};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, buffer.data(),
                              static_cast<int>(buffer.size()));
    return std::string(buffer.data());
}

// Dotted decimal for 4 bytes, eight groups of four upper-case hex digits for 16.
std::optional<std::string> ipAddressText(const ASN1_OCTET_STRING* address, const std::string& logPrefix) {
    const int length = ASN1_STRING_length(address);
    const unsigned char* bytes = ASN1_STRING_get0_data(address);
    if (length != 4 && length != 16) {
        LOG4CPLUS_WARN(logger(), logPrefix
                                     << "Subject Alt Name detected as ip address type, but got length of string of '"
                                     << length << "', ignoring this entry!");
        return std::nullopt;
    }
    std::string text;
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

// The name an alternative-name entry contributes: the text of an IP address or
// DNS entry, the empty text for other kinds; nothing for a malformed IP entry.
std::optional<std::string> altNameText(const GENERAL_NAME* name, const std::string& logPrefix) {
    if (name->type == GEN_IPADD) {
        return ipAddressText(name->d.iPAddress, logPrefix);
    }
    if (name->type == GEN_DNS) {
        const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName));
        const auto length = static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName));
        return std::string(bytes, std::find(bytes, bytes + length, '\0'));
    }
    return std::string();
}

std::vector<std::string> namesOf(X509* certificate, const std::string& commonName, const std::string& logPrefix) {
    std::vector<std::string> names;
    if (!commonName.empty()) {
        names.push_back(commonName);
    }
    const GeneralNamesPtr altNames(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; altNames && i < sk_GENERAL_NAME_num(altNames.get()); ++i) {
        const auto name = altNameText(sk_GENERAL_NAME_value(altNames.get(), i), logPrefix);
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

// Adds the certificate's root certificates from the system bundle; the store
// keeps its own reference to each. A block that does not decode is skipped.
void addRootCertificates(X509_STORE* store, const std::string& logPrefix) {
    const std::string bundle = platform::trustedRootBundlePath();
    const BioPtr bio(bundle.empty() ? nullptr : BIO_new_file(bundle.c_str(), "r"));
    if (!bio) {
        LOG4CPLUS_ERROR(logger(),
                        logPrefix << "Error opening windows certificate store, no root certificates will be loaded!");
        ERR_clear_error();
        return;
    }
    while (BIO_eof(bio.get()) == 0) {
        const long position = BIO_tell(bio.get());
        const X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr));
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

// The reason of the oldest queued OpenSSL error, or 1 when there is none.
std::int32_t openSslFailureCode() {
    const int reason = ERR_GET_REASON(ERR_get_error());
    return reason == 0 ? 1 : reason;
}

bool generateRsaKey(EVP_PKEY* key, std::int32_t bits) {
    const EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    const BignumPtr exponent(BN_new());
    if (!context || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1) {
        return false;
    }
    // Generates into the given object; EVP_PKEY_generate allocates only when it is null.
    return EVP_PKEY_generate(context.get(), &key) == 1;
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

struct ExtensionSpec {
    int nid;
    std::string value;
    const char* createText;
    const char* addText;
};

std::vector<ExtensionSpec> extensionSpecs(const std::string& altName) {
    std::vector<ExtensionSpec> specs;
    if (!altName.empty()) {
        specs.push_back({NID_subject_alt_name, (isIpAddress(altName) ? "IP:" : "DNS:") + altName,
                         "Could not create extension subjectAltName", "Could not add extension subjectAltName"});
        specs.push_back({NID_netscape_ssl_server_name, altName, "Could not set NID_netscape_ssl_server_name",
                         "Could not add extension NID_netscape_ssl_server_name"});
    }
    specs.push_back({NID_key_usage, "Key Encipherment, Data Encipherment, digitalSignature",
                     "Could not set NID_key_usage", "Could not add extension NID_key_usage"});
    specs.push_back({NID_ext_key_usage, "TLS Web Server Authentication", "Could not set NID_ext_key_usage",
                     "Could not add extension NID_ext_key_usage"});
    return specs;
}

// The error text of the first extension that cannot be created or added.
std::optional<std::string> addExtensions(X509* certificate, const std::string& altName) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    for (const auto& spec : extensionSpecs(altName)) {
        const X509ExtensionPtr extension(X509V3_EXT_nconf_nid(nullptr, &context, spec.nid, spec.value.c_str()));
        if (!extension) {
            return spec.createText;
        }
        if (X509_add_ext(certificate, extension.get(), -1) != 1) {
            return spec.addText;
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

// Errors that mean the file could not be created at all (the folder is
// missing or closed to us), as opposed to failing while it was written.
bool isCreationError(int error) {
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

void removeChainFile(const std::string& chainFile, const std::string& logPrefix) {
    boost::system::error_code error;
    const auto status = boost::filesystem::status(chainFile, error);
    if (chainFile.empty() || error || status.type() == boost::filesystem::file_not_found) {
        return;
    }
    boost::filesystem::remove(chainFile, error);
    if (error) {
        LOG4CPLUS_WARN(logger(), logPrefix << "boost::filesystem::remove failed with error message: " << error.message()
                                           << " for file " << chainFile);
    }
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
    freeCertStore();
    X509StorePtr store(X509_STORE_new());
    if (!store) {
        logOpenSslFailure("X509_STORE_new", logPrefix);
        return false;
    }
    if (X509_STORE_set_default_paths(store.get()) != 1) {
        logOpenSslFailure("X509_STORE_set_default_paths", logPrefix);
        return false;
    }
    if (X509_STORE_add_lookup(store.get(), X509_LOOKUP_file()) == nullptr) {
        logOpenSslFailure("X509_STORE_add_lookup", logPrefix);
        return false;
    }
    addRootCertificates(store.get(), logPrefix);
    trustedStore = std::move(store);
    return true;
}

void CertManager::freeCertStore() { trustedStore.reset(); }

void CertManager::getOpenSSLError(unsigned long& code, std::string& text) {
    code = ERR_get_error();
    if (code == 0) {
        text = "sucess.";
        return;
    }
    std::array<char, kOpenSslErrorTextBytes> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text = buffer.data();
}

void CertManager::skipUtf8Bom(const char* data, std::size_t length, const char** outData, std::size_t* outLength) {
    const bool hasMark = length >= 3 && static_cast<unsigned char>(data[0]) == 0xEF &&
                         static_cast<unsigned char>(data[1]) == 0xBB && static_cast<unsigned char>(data[2]) == 0xBF;
    *outData = hasMark ? data + 3 : data;
    *outLength = hasMark ? length - 3 : length;
}

bool CertManager::checkCertificateFile(const std::string& file, std::string* textAndPem, std::string* der,
                                       std::string* commonName, std::vector<std::string>* names,
                                       std::int64_t* validFrom, std::int64_t* validTo, const std::string& logPrefix) {
    ERR_clear_error();
    const auto data = readInputFile(file, "fopen_s of certificate '", logPrefix);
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
        *textAndPem = certificateTextAndPem(certificate.get()).value_or(std::string());
    }
    if (der != nullptr) {
        *der = derOf(certificate.get());
    }
    const std::string name = commonNameOf(certificate.get());
    if (commonName != nullptr) {
        *commonName = name;
    }
    if (names != nullptr) {
        *names = namesOf(certificate.get(), name, logPrefix);
    }
    if (validTo != nullptr) {
        const auto seconds = secondsSinceEpoch(X509_get0_notAfter(certificate.get()));
        if (!seconds) {
            LOG4CPLUS_ERROR(logger(), logPrefix << "ASN1_TIME_to_tm failed for valid to date!");
            return false;
        }
        *validTo = *seconds;
    }
    if (validFrom != nullptr) {
        const auto seconds = secondsSinceEpoch(X509_get0_notBefore(certificate.get()));
        if (!seconds) {
            LOG4CPLUS_ERROR(logger(), logPrefix << "ASN1_TIME_to_tm failed for valid from date!");
            return false;
        }
        *validFrom = *seconds;
    }
    return true;
}

bool CertManager::checkKeyFile(const std::string& file, std::string* pem, const std::string& logPrefix) {
    ERR_clear_error();
    const auto data = readInputFile(file, "fopen_s of key file '", logPrefix);
    if (!data) {
        return false;
    }
    BioPtr bio = inputBio(*data, logPrefix);
    if (!bio) {
        return false;
    }
    const EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
    bio.reset();
    if (!key) {
        LOG4CPLUS_ERROR(logger(), logPrefix << "No or invalid private key: " << file);
        return false;
    }
    if (pem != nullptr) {
        *pem = privateKeyPem(key.get()).value_or(std::string());
    }
    return true;
}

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
    if (!generateRsaKey(keyObject, bits)) {
        errText = "RSA_generate_key_ex failed!";
        return 1;
    }
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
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
    const auto keyPem = privateKeyPem(key.get());
    if (!keyPem) {
        LOG4CPLUS_WARN(logger(), logPrefix << "PEM_write_bio_PrivateKey failed!");
        err = ERR_get_error();
        errText = "PEM_write_bio_PrivateKey failed!";
        return false;
    }
    const auto certificatePem = certificateTextAndPem(certificate.get());
    if (!certificatePem) {
        LOG4CPLUS_WARN(logger(), logPrefix << "X509_print_ex failed!");
        err = ERR_get_error();
        errText = "X509_print_ex failed";
        return false;
    }
    // The key goes first: a certificate on disk without its key would make
    // every later start refuse to run.
    // Each file is replaced whole; the key goes first, since a certificate on
    // disk without its key would make every later start refuse to run.
    if (const int error = platform::replaceFileContent(keyFile, *keyPem, kPrivateKeyMode); error != 0) {
        LOG4CPLUS_WARN(logger(), logPrefix << (isCreationError(error) ? "Error writing private key file"
                                                                      : "Error writing private key pem file"));
        err = static_cast<unsigned long>(error);
        errText = errnoText(error);
        return false;
    }
    if (const int error = platform::replaceFileContent(certFile, *certificatePem, kCertificateMode); error != 0) {
        // The caller reports a certificate file that cannot be created.
        if (!isCreationError(error)) {
            LOG4CPLUS_WARN(logger(), logPrefix << "Error writing pem file");
        }
        err = static_cast<unsigned long>(error);
        errText = errnoText(error);
        return false;
    }
    removeChainFile(chainFile, logPrefix);
    return true;
}

}  // namespace quenmark::certificate
