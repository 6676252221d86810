#include <openssl/bio.h>

#include "common/openssl/CertManager.hpp"
#include "common/openssl/CertManagerHelpers.hpp"

// Signing requests, signatures, digests and the text forms of OpenSSL data.
namespace quenmark::certificate {

namespace {

constexpr int kBioReadBytes = 1024;

}  // namespace

std::vector<unsigned char> CertManager::bioToVector(BIO* bio) {
    std::vector<unsigned char> bytes(kBioReadBytes);
    std::size_t used = 0;
    int count = 0;
    while ((count = BIO_read(bio, bytes.data() + used, kBioReadBytes)) > 0) {
        used += static_cast<std::size_t>(count);
        bytes.resize(used + kBioReadBytes);
    }
    bytes.resize(used);
    return bytes;
}

std::string CertManager::bioToString(BIO* bio) {
    const std::vector<unsigned char> bytes = bioToVector(bio);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace quenmark::certificate
