#pragma once

#include <openssl/types.h>

#include <memory>

// Types that <openssl/types.h> does not name; declared by their struct tags so
// that callers need not pull in the X.509 headers.
struct X509_extension_st;
struct stack_st_X509;
struct stack_st_X509_EXTENSION;
struct stack_st_GENERAL_NAME;
struct GENERAL_NAME_st;
struct PKCS12_st;
struct pkcs7_st;
struct X509_req_st;
struct bio_method_st;

// One owner type per OpenSSL object the code base holds. Raw pointers go into
// OpenSSL calls through get(); when OpenSSL takes ownership (set0, push,
// assign), hand the pointer over with release() on the same line.
namespace quenmark::certificate {

/// Frees each OpenSSL object with its own *_free function.
struct OpenSslDeleter {
    /// BIO_free_all.
    void operator()(BIO* bio) const noexcept;
    /// BN_free.
    void operator()(BIGNUM* number) const noexcept;
    /// EVP_PKEY_free.
    void operator()(EVP_PKEY* key) const noexcept;
    /// EVP_PKEY_CTX_free.
    void operator()(EVP_PKEY_CTX* context) const noexcept;
    /// EVP_MD_CTX_free.
    void operator()(EVP_MD_CTX* context) const noexcept;
    /// X509_free.
    void operator()(X509* certificate) const noexcept;
    /// sk_X509_pop_free with X509_free: the stack and every certificate in it.
    void operator()(stack_st_X509* certificates) const noexcept;
    /// X509_EXTENSION_free.
    void operator()(X509_extension_st* extension) const noexcept;
    /// sk_X509_EXTENSION_pop_free with X509_EXTENSION_free: the list and every extension in it.
    void operator()(stack_st_X509_EXTENSION* extensions) const noexcept;
    /// GENERAL_NAMES_free: the stack and every name in it.
    void operator()(stack_st_GENERAL_NAME* names) const noexcept;
    /// GENERAL_NAME_free.
    void operator()(GENERAL_NAME_st* name) const noexcept;
    /// X509_NAME_free.
    void operator()(X509_NAME* name) const noexcept;
    /// X509_STORE_free.
    void operator()(X509_STORE* store) const noexcept;
    /// X509_STORE_CTX_free.
    void operator()(X509_STORE_CTX* context) const noexcept;
    /// X509_REQ_free.
    void operator()(X509_req_st* request) const noexcept;
    /// PKCS12_free.
    void operator()(PKCS12_st* archive) const noexcept;
    /// PKCS7_free.
    void operator()(pkcs7_st* message) const noexcept;
    /// OSSL_PROVIDER_unload.
    void operator()(OSSL_PROVIDER* provider) const noexcept;
    /// SSL_free: the connection and the BIOs it was given.
    void operator()(SSL* connection) const noexcept;
    /// BIO_meth_free.
    void operator()(bio_method_st* method) const noexcept;
};

/// A BIO chain; freeing it frees the whole chain.
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter>;
/// A big number.
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter>;
/// A public or private key.
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter>;
/// A key operation context (key generation, signing).
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter>;
/// A message digest or signing context.
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter>;
/// A certificate.
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter>;
/// A list of certificates that owns its entries, such as a chain.
using X509StackPtr = std::unique_ptr<stack_st_X509, OpenSslDeleter>;
/// A certificate extension.
using X509ExtensionPtr = std::unique_ptr<X509_extension_st, OpenSslDeleter>;
/// A list of extensions that owns its entries.
using X509ExtensionStackPtr = std::unique_ptr<stack_st_X509_EXTENSION, OpenSslDeleter>;
/// A decoded subjectAltName (GENERAL_NAMES) that owns its entries.
using GeneralNamesPtr = std::unique_ptr<stack_st_GENERAL_NAME, OpenSslDeleter>;
/// One subjectAltName entry.
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME_st, OpenSslDeleter>;
/// A distinguished name.
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSslDeleter>;
/// A trust store.
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter>;
/// A verification context over a trust store.
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslDeleter>;
/// A certificate signing request.
using X509ReqPtr = std::unique_ptr<X509_req_st, OpenSslDeleter>;
/// A PKCS#12 archive.
using Pkcs12Ptr = std::unique_ptr<PKCS12_st, OpenSslDeleter>;
/// A PKCS#7 message, such as a signature.
using Pkcs7Ptr = std::unique_ptr<pkcs7_st, OpenSslDeleter>;
/// A provider loaded for a while; unloading ends that load.
using OsslProviderPtr = std::unique_ptr<OSSL_PROVIDER, OpenSslDeleter>;
/// One TLS connection.
using SslPtr = std::unique_ptr<SSL, OpenSslDeleter>;
/// A BIO type of our own.
using BioMethodPtr = std::unique_ptr<bio_method_st, OpenSslDeleter>;

/// Frees memory that OpenSSL allocated for the caller, with OPENSSL_free.
struct OpenSslMemoryDeleter {
    void operator()(void* memory) const noexcept;
};
/// Bytes or text that an OpenSSL call allocated for the caller (a PEM block's name or body).
template <typename T>
using OpenSslMemoryPtr = std::unique_ptr<T, OpenSslMemoryDeleter>;

}  // namespace quenmark::certificate
