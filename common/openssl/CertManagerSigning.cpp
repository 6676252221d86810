/*
 * Builds certificate signing requests and signs data. makeCertificateSigningRequest generates an
 * RSA-4096 or EC P-256 key and builds a request. The request's subject common name is the first
 * name, its subjectAltName lists every name, and it gets fixed key usage, extended key usage and
 * subject key identifier extensions. It is signed with SHA-256 and returned as base64url DER, with
 * the key as PEM. signData reads a signer certificate, key and optional chain from PEM text and
 * writes a detached PKCS#7 signature in DER. The signing and digest methods clear the OpenSSL
 * error queue first, so the logged error is their own, and report failure as false or an empty
 * string.
 */
#include <log4cplus/loggingmacros.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <optional>

#include "common/openssl/CertManager.hpp"
#include "common/openssl/CertManagerHelpers.hpp"
#include "common/utils/StringUtils.hpp"

// Signing requests, signatures, digests and the text forms of OpenSSL data.
namespace quenmark::certificate {

using detail::logger;
using detail::logOpenSslFailureLine;

namespace {

// Chunk size of each BIO_read in bioToVector; the buffer always keeps this much free room past the
// bytes read.
constexpr int kBioReadBytes = 1024;
constexpr int kRequestRsaBits = 4096;
// HMAC-SHA256 output length; hmacSha256 treats any other reported length as failure.
constexpr std::size_t kSha256Bytes = 32;
// Detached, binary, without signed attributes or S/MIME capabilities, finished by PKCS7_final.
constexpr int kSignDataFlags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_NOATTR | PKCS7_NOSMIMECAP | PKCS7_PARTIAL;

// Generates a P-256 key through a keygen context; the curve must be set after EVP_PKEY_keygen_init
// and before EVP_PKEY_keygen. Null after logging.
EvpPkeyPtr generateEcKey(const std::string& logPrefix) {
    const EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    if (!context) {
        logOpenSslFailureLine("EVP_PKEY_CTX_new_id failed with error '", logPrefix);
        return nullptr;
    }
    if (EVP_PKEY_keygen_init(context.get()) != 1) {
        logOpenSslFailureLine("EVP_PKEY_keygen_init failed with error '", logPrefix);
        return nullptr;
    }
    // This call reports failure as 0 or a negative value, hence <= 0.
    if (EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context.get(), NID_X9_62_prime256v1) <= 0) {
        logOpenSslFailureLine("EVP_PKEY_CTX_set_ec_paramgen_curve_nid failed with error '", logPrefix);
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(context.get(), &key) <= 0) {
        logOpenSslFailureLine("EVP_PKEY_keygen failed with error '", logPrefix);
        return nullptr;
    }
    return EvpPkeyPtr(key);
}

// A new RSA-4096 or EC P-256 key pair; null after logging.
EvpPkeyPtr generateRequestKey(bool useEc, const std::string& logPrefix) {
    if (useEc) {
        return generateEcKey(logPrefix);
    }
    // RSA path: an empty key object filled by the shared helper with a 4096-bit pair.
    EvpPkeyPtr key(EVP_PKEY_new());
    if (!key || !detail::generateRsaKey(key.get(), kRequestRsaBits)) {
        logOpenSslFailureLine("RSA_generate_key_ex failed with error '", logPrefix);
        return nullptr;
    }
    return key;
}

constexpr const char* kAltNameFailureLead =
    "sk_X509_EXTENSION_push failed (Unable to add Subject Alternative Name to extensions) with error '";

// The names as the DNS entries of a subjectAltName, each exactly the bytes
// given: a configuration text would read the name "b.example, IP:10.9.9.9" as
// two entries of its own. Null when it cannot be built.
X509ExtensionPtr altNameExtension(const std::vector<std::string>& names) {
    const GeneralNamesPtr entries(sk_GENERAL_NAME_new_null());
    if (!entries) {
        return nullptr;
    }
    for (const auto& name : names) {
        GeneralNamePtr entry(GENERAL_NAME_new());
        if (!entry) {
            return nullptr;
        }
        // set0 hands the new IA5 string to entry, so it is freed with entry; a failed allocation
        // shows as a null dNSName, checked next.
        GENERAL_NAME_set0_value(entry.get(), GEN_DNS, ASN1_IA5STRING_new());
        if (entry->d.dNSName == nullptr ||
            ASN1_STRING_set(entry->d.dNSName, name.data(), static_cast<int>(name.size())) != 1 ||
            sk_GENERAL_NAME_push(entries.get(), entry.get()) == 0) {
            return nullptr;
        }
        // Released only after a successful push, since the stack now owns the entry; on any
        // earlier return GeneralNamePtr frees it.
        entry.release();
    }
    // Encodes the whole name list into one non-critical extension.
    return X509ExtensionPtr(X509V3_EXT_i2d(NID_subject_alt_name, 0, entries.get()));
}

struct RequestExtension {
    int nid;
    const char* value;
    const char* failureLead;
};

// The extensions after the subjectAltName, as configuration texts of fixed words.
std::vector<RequestExtension> requestExtensions(bool useEc) {
    // EC keys get digitalSignature only; RSA keys also get Key Encipherment. Each value is parsed
    // by X509V3_EXT_nconf_nid in addRequestExtensions.
    return {{NID_key_usage, useEc ? "digitalSignature" : "digitalSignature, Key Encipherment",
             "sk_X509_EXTENSION_push failed (Unable to add Key Usage) with error '"},
            {NID_ext_key_usage, "TLS Web Client Authentication, TLS Web Server Authentication",
             "sk_X509_EXTENSION_push failed (Unable to add extended Key Usage) with error '"},
            {NID_subject_key_identifier, "hash",
             "sk_X509_EXTENSION_push failed (Unable to add extended Subject Key identifier) with error '"}};
}

// Appends extension to extensions; false after logging failureLead when it
// was not made or not appended.
bool pushExtension(STACK_OF(X509_EXTENSION) * extensions, X509ExtensionPtr extension, const char* failureLead,
                   const std::string& logPrefix) {
    // On failure the extension, taken by value, is freed when this returns; on success it is
    // released because the stack now holds it.
    if (extensions == nullptr || !extension || sk_X509_EXTENSION_push(extensions, extension.get()) == 0) {
        logOpenSslFailureLine(failureLead, logPrefix);
        return false;
    }
    extension.release();
    return true;
}

// Adds the extensions to a request that already carries its key, so that the
// subject key identifier is the hash of that key. False after logging.
bool addRequestExtensions(X509_REQ* request, const std::vector<std::string>& names, bool useEc,
                          const std::string& logPrefix) {
    X509V3_CTX context;
    // The request is given as the subject request, which lets the "hash" value compute the subject
    // key identifier from its public key.
    X509V3_set_ctx(&context, nullptr, nullptr, request, nullptr, 0);
    const X509ExtensionStackPtr extensions(sk_X509_EXTENSION_new_null());
    // The subjectAltName goes first, then the extensions of requestExtensions in their listed
    // order.
    if (!pushExtension(extensions.get(), altNameExtension(names), kAltNameFailureLead, logPrefix)) {
        return false;
    }
    for (const auto& extension : requestExtensions(useEc)) {
        if (!pushExtension(extensions.get(),
                           X509ExtensionPtr(X509V3_EXT_nconf_nid(nullptr, &context, extension.nid, extension.value)),
                           extension.failureLead, logPrefix)) {
            return false;
        }
    }
    // Stores the whole stack as the request's extension attribute; one failure here rejects all of
    // them.
    if (X509_REQ_add_extensions(request, extensions.get()) != 1) {
        logOpenSslFailureLine(
            "X509_REQ_add_extensions failed (Unable to add Subject Alternative Names to CSR) with error '", logPrefix);
        return false;
    }
    return true;
}

// An unsigned request for names with key; null after logging.
X509ReqPtr buildRequest(const std::vector<std::string>& names, EVP_PKEY* key, bool useEc,
                        const std::string& logPrefix) {
    X509ReqPtr request(X509_REQ_new());
    if (!request) {
        logOpenSslFailureLine("X509_REQ_new failed with error '", logPrefix);
        return nullptr;
    }
    // names is non-empty here: makeCertificateSigningRequest returns before building when it is
    // empty.
    const auto* commonName = reinterpret_cast<const unsigned char*>(names.front().c_str());
    if (X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(request.get()), "CN", MBSTRING_UTF8, commonName, -1, -1,
                                   0) != 1) {
        logOpenSslFailureLine("X509_NAME_add_entry_by_txt failed with error '", logPrefix);
        return nullptr;
    }
    if (X509_REQ_set_pubkey(request.get(), key) != 1) {
        logOpenSslFailureLine("X509_REQ_set_pubkey failed with error '", logPrefix);
        return nullptr;
    }
    // Runs after X509_REQ_set_pubkey, since the subject key identifier needs the key already in
    // the request.
    if (!addRequestExtensions(request.get(), names, useEc, logPrefix)) {
        return nullptr;
    }
    return request;
}

// The signed request's DER; nothing after logging.
std::optional<std::string> signedRequestDer(X509_REQ* request, EVP_PKEY* key, const std::string& logPrefix) {
    // Signs with the same key whose public half the request carries, using SHA-256.
    if (X509_REQ_sign(request, key, EVP_sha256()) == 0) {
        logOpenSslFailureLine("X509_REQ_sign failed with error '", logPrefix);
        return std::nullopt;
    }
    const BioPtr bio(BIO_new(BIO_s_mem()));
    // The DER encoding goes into a memory BIO and is read back whole as a string.
    if (!bio || i2d_X509_REQ_bio(bio.get(), request) == 0) {
        logOpenSslFailureLine("i2d_X509_REQ_bio failed with error '", logPrefix);
        return std::nullopt;
    }
    return CertManager::bioToString(bio.get());
}

// Logs one of signData's fixed texts, which stand with a blank on each side.
void logSignDataFailure(const char* text, const std::string& logPrefix) {
    LOG4CPLUS_ERROR(logger(), logPrefix << text);
}

// A BIO over PEM text without its byte-order mark; text must outlive it.
BioPtr pemBio(const std::string& text, const std::string& logPrefix) {
    const char* start = nullptr;
    std::size_t length = 0;
    // start and length are taken from skipUtf8Bom, which decides where the PEM text begins; the
    // BIO reads only that range.
    CertManager::skipUtf8Bom(text.data(), text.size(), &start, &length);
    BioPtr bio = detail::memoryBio(start, length);
    if (!bio) {
        logSignDataFailure(" BIO_new_mem_buf failed ", logPrefix);
    }
    return bio;
}

// The signer's certificate and key.
struct Signer {
    X509Ptr certificate;
    EvpPkeyPtr key;
};

// Certificate first, then key; any failure logs its own text and yields nothing.
std::optional<Signer> readSigner(const std::string& cert, const std::string& key, const std::string& logPrefix) {
    const BioPtr certificateBio = pemBio(cert, logPrefix);
    if (!certificateBio) {
        return std::nullopt;
    }
    Signer signer;
    // Only the first certificate of cert is read; the key comes from key the same way.
    signer.certificate.reset(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    if (!signer.certificate) {
        logSignDataFailure(" PEM_read_bio_X509 failed ", logPrefix);
        return std::nullopt;
    }
    const BioPtr keyBio = pemBio(key, logPrefix);
    if (!keyBio) {
        return std::nullopt;
    }
    signer.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, detail::noPassword, nullptr));
    if (!signer.key) {
        logSignDataFailure(" PEM_read_bio_RSAPrivateKey failed ", logPrefix);
        return std::nullopt;
    }
    return signer;
}

// Every PEM certificate of chain, in order (none is fine); nothing after logging.
std::optional<X509StackPtr> readChainCertificates(const std::string& chain, const std::string& logPrefix) {
    X509StackPtr certificates(sk_X509_new_null());
    // An empty chain yields an empty stack without reading anything.
    if (chain.empty()) {
        return certificates;
    }
    const BioPtr bio = pemBio(chain, logPrefix);
    if (!bio || !certificates) {
        return std::nullopt;
    }
    // Reads until PEM_read_bio_X509 returns null; each certificate is pushed in text order, and
    // the stack owns each one once pushed.
    while (X509Ptr certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        if (sk_X509_push(certificates.get(), certificate.get()) == 0) {
            return std::nullopt;
        }
        certificate.release();
    }
    // The end of the text leaves an error that belongs to nobody.
    ERR_clear_error();
    return certificates;
}

// The detached signature of the data behind dataBio; null after logging.
Pkcs7Ptr signDetached(const Signer& signer, STACK_OF(X509) * chain, BIO* dataBio, const std::string& logPrefix) {
    // PKCS7_PARTIAL makes PKCS7_sign return an unsigned structure, so the signer and chain can be
    // added before PKCS7_final computes the signature.
    Pkcs7Ptr message(PKCS7_sign(nullptr, nullptr, nullptr, dataBio, kSignDataFlags));
    if (!message || PKCS7_sign_add_signer(message.get(), signer.certificate.get(), signer.key.get(), nullptr,
                                          kSignDataFlags) == nullptr) {
        logSignDataFailure(" PKCS7_sign_add_signer failed ", logPrefix);
        return nullptr;
    }
    // Chain certificates are added after the signer's own, in the order the chain text held them.
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        if (PKCS7_add_certificate(message.get(), sk_X509_value(chain, i)) != 1) {
            logSignDataFailure(" PKCS7_add_certificate failed ", logPrefix);
            return nullptr;
        }
    }
    // PKCS7_final reads the data from dataBio to compute the digest and signature.
    if (PKCS7_final(message.get(), dataBio, kSignDataFlags) != 1) {
        logSignDataFailure(" PKCS7_final failed ", logPrefix);
        return nullptr;
    }
    return message;
}

}  // namespace

bool CertManager::makeCertificateSigningRequest(const std::vector<std::string>& names, std::string& csr,
                                                std::string& key, bool useEc, const std::string& logPrefix) {
    ERR_clear_error();
    // The first name becomes the subject's common name.
    if (names.empty()) {
        LOG4CPLUS_ERROR(logger(), logPrefix << "Cannot create a certificate signing request without a name!");
        return false;
    }
    // The key comes first because the request carries its public key and is signed with it.
    const EvpPkeyPtr pair = generateRequestKey(useEc, logPrefix);
    if (!pair) {
        return false;
    }
    const X509ReqPtr request = buildRequest(names, pair.get(), useEc, logPrefix);
    if (!request) {
        return false;
    }
    const auto keyPem = detail::privateKeyPem(pair.get());
    if (!keyPem) {
        logOpenSslFailureLine("PEM_write_bio_PrivateKey failed (Failure in PEM_write_bio_PrivateKey) with error '",
                              logPrefix);
        return false;
    }
    const auto der = signedRequestDer(request.get(), pair.get(), logPrefix);
    if (!der) {
        return false;
    }
    // csr and key are written only here, so on any false return they keep their previous contents.
    csr = utils::base64UrlEncode(*der);
    key = *keyPem;
    return true;
}

std::string CertManager::sign(const std::string& data, EVP_PKEY* key, const std::string& logPrefix) {
    ERR_clear_error();
    const EvpMdCtxPtr context(EVP_MD_CTX_new());
    // EVP_get_digestbyname looks the digest up by name; a null result fails like the other steps.
    const EVP_MD* const digest = EVP_get_digestbyname("SHA256");
    std::size_t length = 0;
    if (!context || digest == nullptr || key == nullptr ||
        EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, key) != 1 ||
        EVP_DigestSignUpdate(context.get(), data.data(), data.size()) != 1 ||
        EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) {
        logOpenSslFailureLine("Error creating SHA256 digest, error '", logPrefix);
        return {};
    }
    std::string signature(length, '\0');
    // The second call writes the signature and replaces length with the bytes actually written.
    if (EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length) != 1) {
        logOpenSslFailureLine("Error creating SHA256 digest in final signature, error '", logPrefix);
        return {};
    }
    // An ECDSA signature can be shorter than the maximum.
    signature.resize(length);
    // Base64url of the raw signature; an empty string means failure.
    return utils::base64UrlEncode(signature);
}

bool CertManager::signData(const std::string& cert, const std::string& chain, const std::string& key,
                           const std::string& data, std::string& out, const std::string& logPrefix) {
    ERR_clear_error();
    const auto signer = readSigner(cert, key, logPrefix);
    if (!signer) {
        return false;
    }
    const auto chainCertificates = readChainCertificates(chain, logPrefix);
    if (!chainCertificates) {
        return false;
    }
    // The data is signed as it is; a byte-order mark belongs to it.
    const BioPtr dataBio = detail::memoryBio(data.data(), data.size());
    if (!dataBio) {
        logSignDataFailure(" BIO_new_mem_buf failed ", logPrefix);
        return false;
    }
    const Pkcs7Ptr message = signDetached(*signer, chainCertificates->get(), dataBio.get(), logPrefix);
    if (!message) {
        return false;
    }
    const BioPtr outBio(BIO_new(BIO_s_mem()));
    if (!outBio) {
        logSignDataFailure(" BIO_new_mem_buf failed ", logPrefix);
        return false;
    }
    // Writes the PKCS#7 structure as DER, with the flags used for signing.
    if (i2d_PKCS7_bio_stream(outBio.get(), message.get(), dataBio.get(), kSignDataFlags) != 1) {
        logSignDataFailure(" i2d_PKCS7_bio_stream failed ", logPrefix);
        return false;
    }
    // Appends to out, so bytes already in it stay before the signature.
    out += bioToString(outBio.get());
    return true;
}

std::string CertManager::sha256USBase64(const std::string& data, const std::string& logPrefix) {
    ERR_clear_error();
    const EvpMdCtxPtr context(EVP_MD_CTX_new());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        logOpenSslFailureLine("sha256USBase64 failed,  with error '", logPrefix);
        return {};
    }
    // Only the length bytes reported by EVP_DigestFinal_ex, 32 for SHA-256, are encoded.
    return utils::base64UrlEncode(std::string(digest.begin(), digest.begin() + length));
}

std::string CertManager::sha256USBase64Compact(const std::string& text) {
    std::string compact;
    // Drops space, tab, newline, vertical tab, form feed and carriage return, so "a b" with a
    // trailing newline hashes the same as "ab"; the digest is logged without a prefix.
    std::copy_if(text.begin(), text.end(), std::back_inserter(compact), [](const char c) {
        return c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r';
    });
    return sha256USBase64(compact, "");
}

std::string CertManager::hmacSha256(std::string key, std::string data) {
    ERR_clear_error();
    std::array<unsigned char, kSha256Bytes> mac{};
    std::size_t length = 0;
    // One-shot HMAC with SHA-256 over data using key; the 32 raw bytes are returned unencoded, and
    // an empty string means failure.
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), mac.size(),
                  &length) == nullptr ||
        length != mac.size()) {
        return {};
    }
    return std::string(mac.begin(), mac.end());
}

std::string CertManager::bignumToBase64Url(const BIGNUM* number) {
    // BN_num_bytes gives the minimal big-endian length, so 65537 becomes the bytes 01 00 01 and
    // encodes as "AQAB"; zero gives an empty string.
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
    return utils::base64UrlEncode(bytes);
}

std::vector<unsigned char> CertManager::bioToVector(BIO* bio) {
    std::vector<unsigned char> bytes(kBioReadBytes);
    std::size_t used = 0;
    int count = 0;
    // Example with 1500 bytes: the first read takes 1024 and the buffer grows to 2048, the second
    // takes 476 and it grows to 2524, the third returns 0 and the buffer is cut to 1500.
    while ((count = BIO_read(bio, bytes.data() + used, kBioReadBytes)) > 0) {
        used += static_cast<std::size_t>(count);
        bytes.resize(used + kBioReadBytes);
    }
    bytes.resize(used);
    return bytes;
}

std::string CertManager::bioToString(BIO* bio) {
    const std::vector<unsigned char> bytes = bioToVector(bio);
    // Every byte is copied, zero bytes included, so binary DER survives.
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace quenmark::certificate
