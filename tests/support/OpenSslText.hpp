#pragma once

#include <openssl/types.h>

#include <string>

namespace quenmark::test {

/// Everything written into the memory BIO bio so far.
std::string bioText(BIO* bio);
/// certificate in PEM; throws std::runtime_error when it cannot be written.
std::string certificatePem(X509* certificate);

}  // namespace quenmark::test
