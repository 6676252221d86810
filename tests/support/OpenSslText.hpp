#pragma once

#include <openssl/types.h>

#include <string>

#include "common/openssl/OpenSslTypes.hpp"

namespace quenmark::test {

/// Everything written into the memory BIO bio so far.
std::string bioText(BIO* bio);
/// certificate in PEM; throws std::runtime_error when it cannot be written.
std::string certificatePem(X509* certificate);
/// The first certificate of PEM text as a "TRUSTED CERTIFICATE" block, trusted for
/// server authentication; throws std::runtime_error when it cannot be read or written.
std::string trustedCertificatePem(const std::string& pem);
/// The first certificate of PEM text; null when there is none.
certificate::X509Ptr readCertificate(const std::string& pem);
/// The unencrypted private key of PEM text; null when there is none.
certificate::EvpPkeyPtr readPrivateKey(const std::string& pem);

}  // namespace quenmark::test
