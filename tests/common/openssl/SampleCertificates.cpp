/*
 * Builds test certificates in memory with OpenSSL. unsignedCertificate sets the version, serial
 * number, validity, a subject that also serves as the issuer, and the public key; addAltNames then
 * adds a subjectAltName extension when entries are given. Nothing here signs the certificate.
 */
#include "tests/common/openssl/SampleCertificates.hpp"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quenmark::test {

namespace {

constexpr long kSecondsPerDay = 86400;

// Each entry becomes a GENERAL_NAME that holds its raw bytes: an OCTET STRING for IP addresses and
// an IA5String for every other kind, so a 4-byte address or a name with a zero byte is stored
// exactly as given. GeneralNamesPtr owns the stack, X509_add1_ext_i2d encodes it into the
// certificate, and a failure throws.
void addAltNames(X509* certificate, const std::vector<AltName>& altNames) {
    const certificate::GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    for (const auto& altName : altNames) {
        GENERAL_NAME* name = GENERAL_NAME_new();
        ASN1_STRING* value = altName.type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
        ASN1_STRING_set(value, altName.bytes.data(), static_cast<int>(altName.bytes.size()));
        GENERAL_NAME_set0_value(name, altName.type, value);
        sk_GENERAL_NAME_push(names.get(), name);
    }
    if (X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        throw std::runtime_error("unsignedCertificate: subjectAltName cannot be added");
    }
}

}  // namespace

certificate::X509Ptr unsignedCertificate(EVP_PKEY* key, const std::string& commonName,
                                         const std::vector<AltName>& altNames) {
    certificate::X509Ptr certificate(X509_new());
    // Value 2 encodes version 3, which extensions such as subjectAltName require.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Validity runs from 86400 seconds before now to 2592000 seconds (30 days) after now.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kSecondsPerDay);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30 * kSecondsPerDay);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
    if (!commonName.empty()) {
        // Every byte, a zero byte too.
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0);
    }
    // Set after the CN is added, so the issuer holds the same entries as the subject.
    X509_set_issuer_name(certificate.get(), subject);
    X509_set_pubkey(certificate.get(), key);
    if (!altNames.empty()) {
        addAltNames(certificate.get(), altNames);
    }
    return certificate;
}

}  // namespace quenmark::test
