/*
 * Defines the deleter that every owner pointer type in OpenSslTypes.hpp calls, with one overload
 * per OpenSSL type, each forwarding to the library's own release function. The header names only
 * struct tags, so the full OpenSSL headers are included here. std::unique_ptr calls its deleter
 * only for a non-null pointer, so no overload sees null from it.
 */
#include "common/openssl/OpenSslTypes.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace quenmark::certificate {

// BIO_free_all frees every BIO chained after this one as well, so a BIO pushed onto another must
// be owned only through the chain's head.
void OpenSslDeleter::operator()(BIO* bio) const noexcept { BIO_free_all(bio); }
void OpenSslDeleter::operator()(BIGNUM* number) const noexcept { BN_free(number); }
void OpenSslDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
void OpenSslDeleter::operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
void OpenSslDeleter::operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
void OpenSslDeleter::operator()(X509* certificate) const noexcept { X509_free(certificate); }
// Each certificate in the stack is freed before the stack. A chain from SSL_get_peer_cert_chain
// belongs to the connection and must never go into an X509StackPtr.
void OpenSslDeleter::operator()(stack_st_X509* certificates) const noexcept {
    sk_X509_pop_free(certificates, X509_free);
}
void OpenSslDeleter::operator()(X509_extension_st* extension) const noexcept { X509_EXTENSION_free(extension); }
void OpenSslDeleter::operator()(stack_st_X509_EXTENSION* extensions) const noexcept {
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}
void OpenSslDeleter::operator()(stack_st_GENERAL_NAME* names) const noexcept { GENERAL_NAMES_free(names); }
void OpenSslDeleter::operator()(GENERAL_NAME* name) const noexcept { GENERAL_NAME_free(name); }
void OpenSslDeleter::operator()(X509_NAME* name) const noexcept { X509_NAME_free(name); }
void OpenSslDeleter::operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
void OpenSslDeleter::operator()(X509_STORE_CTX* context) const noexcept { X509_STORE_CTX_free(context); }
void OpenSslDeleter::operator()(X509_REQ* request) const noexcept { X509_REQ_free(request); }
void OpenSslDeleter::operator()(PKCS12* archive) const noexcept { PKCS12_free(archive); }
void OpenSslDeleter::operator()(PKCS7* message) const noexcept { PKCS7_free(message); }
void OpenSslDeleter::operator()(OSSL_PROVIDER* provider) const noexcept { OSSL_PROVIDER_unload(provider); }
// SSL_free also frees the BIOs set on the connection, so those BIOs must not sit in a BioPtr as
// well.
void OpenSslDeleter::operator()(SSL* connection) const noexcept { SSL_free(connection); }
void OpenSslDeleter::operator()(BIO_METHOD* method) const noexcept { BIO_meth_free(method); }

void OpenSslMemoryDeleter::operator()(void* memory) const noexcept { OPENSSL_free(memory); }

}  // namespace quenmark::certificate
