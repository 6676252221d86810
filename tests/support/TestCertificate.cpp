/*
 * Makes keys and X.509 certificates with OpenSSL for tests and returns them as PEM text. Each
 * factory generates a key, then has build fill in the serial, validity, subject, issuer and
 * subject key identifier. It then adds leaf or authority extensions and signs last, since any
 * later change would invalidate the signature. The issuing methods reread this object's PEM key
 * and certificate as the issuer on each call. Any OpenSSL failure throws std::runtime_error
 * carrying the oldest queued OpenSSL error.
 */
#include "tests/support/TestCertificate.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include "common/openssl/OpenSslTypes.hpp"
#include "tests/support/OpenSslText.hpp"

namespace quenmark::test {

namespace {

using Bio = certificate::BioPtr;
using Key = certificate::EvpPkeyPtr;
using Certificate = certificate::X509Ptr;
using Extension = certificate::X509ExtensionPtr;

// Formats the oldest queued OpenSSL error into at most 255 characters and clears the queue before
// throwing.
[[noreturn]] void fail(const std::string& what) {
    const unsigned long code = ERR_get_error();
    char reason[256] = {};
    ERR_error_string_n(code, reason, sizeof(reason));
    ERR_clear_error();
    throw std::runtime_error("TestCertificate: " + what + ": " + reason);
}

void check(bool ok, const std::string& what) {
    if (!ok) {
        fail(what);
    }
}

// Any type other than EcP256 and Rsa2048 falls through to 1024-bit RSA.
Key generateKey(TestCertificate::KeyType type) {
    EVP_PKEY* const raw = type == TestCertificate::KeyType::EcP256    ? EVP_EC_gen("P-256")
                          : type == TestCertificate::KeyType::Rsa2048 ? EVP_RSA_gen(2048)
                                                                      : EVP_RSA_gen(1024);
    check(raw != nullptr, "key generation");
    return Key(raw);
}

Key readKey(const std::string& pem) {
    Key key = readPrivateKey(pem);
    check(key != nullptr, "PEM_read_bio_PrivateKey");
    return key;
}

Certificate readCertificateOrThrow(const std::string& pem) {
    Certificate certificate = readCertificate(pem);
    check(certificate != nullptr, "PEM_read_bio_X509");
    return certificate;
}

std::string toPem(const std::function<int(BIO*)>& write) {
    Bio bio(BIO_new(BIO_s_mem()));
    // The writer must return 1, as the PEM_write_bio functions do on success.
    check(bio != nullptr && write(bio.get()) == 1, "PEM writing");
    return bioText(bio.get());
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The issuer is set in the context so that hash and keyid values for the identifier extensions
    // can be drawn from the right certificates.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    check(extension != nullptr && X509_add_ext(certificate, extension.get(), -1) == 1, "extension " + value);
}

std::string subjectAltNames(const TestCertificate::Options& options) {
    std::string names;
    for (const auto& name : options.dnsNames) {
        names += (names.empty() ? "DNS:" : ",DNS:") + name;
    }
    for (const auto& address : options.ipAddresses) {
        names += (names.empty() ? "IP:" : ",IP:") + address;
    }
    return names;
}

void setSerial(X509* certificate) {
    unsigned char bytes[16];
    check(RAND_bytes(bytes, sizeof(bytes)) == 1, "RAND_bytes");
    // Clearing the top bit of the first byte keeps the big-endian number positive, as X.509
    // requires of serial numbers.
    bytes[0] &= 0x7f;  // a positive serial number
    certificate::BignumPtr number(BN_bin2bn(bytes, sizeof(bytes), nullptr));
    check(number != nullptr && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr,
          "serial number");
}

// Builds a certificate for key; issuer and issuerKey null means self-signed.
Certificate build(const EVP_PKEY* key, const std::string& commonName, long notBeforeDays, long notAfterDays,
                  X509* issuer) {
    Certificate certificate(X509_new());
    // Version value 2 means an X.509 v3 certificate, which is what allows extensions.
    check(certificate != nullptr && X509_set_version(certificate.get(), 2) == 1, "X509_new");
    setSerial(certificate.get());
    // Offsets are days from now multiplied by 86400 seconds: the defaults -1 and 30 give a window
    // from one day ago to thirty days ahead.
    check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), notBeforeDays * 86400L) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(certificate.get()), notAfterDays * 86400L) != nullptr,
          "validity");
    check(X509_set_pubkey(certificate.get(), const_cast<EVP_PKEY*>(key)) == 1, "X509_set_pubkey");
    X509_NAME* const name = X509_get_subject_name(certificate.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "subject name");
    // With no issuer, the certificate names itself as issuer and serves as its own context for
    // extensions.
    X509* const signer = issuer != nullptr ? issuer : certificate.get();
    check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) == 1, "issuer name");
    // Added here so every certificate carries a subject key identifier, which certificates it
    // issues can reference through keyid:always.
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    return certificate;
}

void sign(X509* certificate, EVP_PKEY* signerKey, TestCertificate::Digest digest = TestCertificate::Digest::Sha256) {
    // Anything other than Sha1 signs with SHA-256.
    check(X509_sign(certificate, signerKey, digest == TestCertificate::Digest::Sha1 ? EVP_sha1() : EVP_sha256()) > 0,
          "X509_sign");
}

std::string keyToPem(EVP_PKEY* key) {
    return toPem([key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

void addLeafExtensions(X509* certificate, X509* signer, const TestCertificate::Options& options) {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(certificate, signer, NID_ext_key_usage, "serverAuth,clientAuth");
    const std::string names = subjectAltNames(options);
    if (!names.empty()) {
        addExtension(certificate, signer, NID_subject_alt_name, names);
    }
}

void addAuthorityExtensions(X509* certificate, X509* signer) {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
}

}  // namespace

TestCertificate::TestCertificate(std::string key, std::string certificate)
    : key(std::move(key)), certificate(std::move(certificate)) {}

TestCertificate TestCertificate::selfSigned(const Options& options) {
    const Key key = generateKey(options.keyType);
    const Certificate certificate =
        build(key.get(), options.commonName, options.notBeforeDays, options.notAfterDays, nullptr);
    // A self-signed leaf acts as its own signer in the extension context.
    addLeafExtensions(certificate.get(), certificate.get(), options);
    sign(certificate.get(), key.get());
    return TestCertificate(keyToPem(key.get()), test::certificatePem(certificate.get()));
}

TestCertificate TestCertificate::authority(const std::string& commonName, KeyType keyType) {
    const Key key = generateKey(keyType);
    // A CA gets a fixed validity, from one day ago to thirty days ahead, whatever the options.
    const Certificate certificate = build(key.get(), commonName, -1, 30, nullptr);
    addAuthorityExtensions(certificate.get(), certificate.get());
    sign(certificate.get(), key.get());
    return TestCertificate(keyToPem(key.get()), test::certificatePem(certificate.get()));
}

TestCertificate TestCertificate::issueAuthority(const std::string& commonName, Digest digest) const {
    const Key issuerKey = readKey(key);
    const Certificate issuer = readCertificateOrThrow(certificate);
    // Intermediates always get a P-256 key, whatever key the issuer has.
    const Key intermediateKey = generateKey(KeyType::EcP256);
    const Certificate intermediate = build(intermediateKey.get(), commonName, -1, 30, issuer.get());
    // With keyid:always, creating the extension fails unless the issuer has a subject key
    // identifier, which build adds to every certificate.
    addExtension(intermediate.get(), issuer.get(), NID_authority_key_identifier, "keyid:always");
    addAuthorityExtensions(intermediate.get(), issuer.get());
    sign(intermediate.get(), issuerKey.get(), digest);
    return TestCertificate(keyToPem(intermediateKey.get()), test::certificatePem(intermediate.get()));
}

TestCertificate TestCertificate::issue(const Options& options) const {
    const Key issuerKey = readKey(key);
    const Certificate issuer = readCertificateOrThrow(certificate);
    const Key leafKey = generateKey(options.keyType);
    const Certificate leaf =
        build(leafKey.get(), options.commonName, options.notBeforeDays, options.notAfterDays, issuer.get());
    addExtension(leaf.get(), issuer.get(), NID_authority_key_identifier, "keyid:always");
    addLeafExtensions(leaf.get(), issuer.get(), options);
    // Signing comes only after every extension is in place, with the digest the options ask for.
    sign(leaf.get(), issuerKey.get(), options.digest);
    return TestCertificate(keyToPem(leafKey.get()), test::certificatePem(leaf.get()));
}

void TestCertificate::writePemFiles(const std::string& keyPath, const std::string& certificatePath) const {
    const auto write = [](const std::string& path, const std::string& content) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << content;
        // The flush result is checked so that a failed write throws instead of passing silently.
        if (!file.flush()) {
            throw std::runtime_error("TestCertificate: cannot write " + path);
        }
    };
    // The key is written first, so if that write fails the certificate file is left untouched.
    write(keyPath, key);
    write(certificatePath, certificate);
}

}  // namespace quenmark::test
