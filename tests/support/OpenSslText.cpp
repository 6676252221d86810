/*
 * Converts certificates and keys between PEM text and OpenSSL objects for tests, through memory
 * BIOs held in the certificate:: owning pointers, which free them on every way out. The writers
 * throw when OpenSSL fails; the readers return null instead.
 */
#include "tests/support/OpenSslText.hpp"

#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace quenmark::test {

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so the string copies it before the BIO is freed;
    // reading it does not drain the BIO.
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string certificatePem(X509* certificate) {
    const certificate::BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        throw std::runtime_error("certificatePem: the certificate cannot be written");
    }
    return bioText(bio.get());
}

std::string trustedCertificatePem(const std::string& pem) {
    const certificate::X509Ptr certificate = readCertificate(pem);
    const certificate::BioPtr bio(BIO_new(BIO_s_mem()));
    // add1 puts server authentication into the certificate's auxiliary trust data, which only the
    // _AUX writer emits; that is what makes the block a "TRUSTED CERTIFICATE".
    if (certificate == nullptr || bio == nullptr ||
        X509_add1_trust_object(certificate.get(), OBJ_nid2obj(NID_server_auth)) != 1 ||
        PEM_write_bio_X509_AUX(bio.get(), certificate.get()) != 1) {
        throw std::runtime_error("trustedCertificatePem: the certificate cannot be read or written");
    }
    return bioText(bio.get());
}

certificate::X509Ptr readCertificate(const std::string& pem) {
    const certificate::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return certificate::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

certificate::EvpPkeyPtr readPrivateKey(const std::string& pem) {
    const certificate::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return certificate::EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace quenmark::test
