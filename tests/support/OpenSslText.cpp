#include "tests/support/OpenSslText.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "common/openssl/OpenSslTypes.hpp"

namespace quenmark::test {

std::string bioText(BIO* bio) {
    char* data = nullptr;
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

}  // namespace quenmark::test
