#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

#include "common/openssl/OpenSslTypes.hpp"

// Certificates with exactly the fields a certificate test needs, built in memory.
namespace quenmark::test {

/// One subjectAltName entry: its kind (GEN_DNS, GEN_IPADD, GEN_EMAIL, ...) and raw bytes.
struct AltName {
    int type;
    std::string bytes;
};

/// An unsigned version 3 certificate for key: serial 1, subject "O=Test" and,
/// when commonName is not empty, "CN=commonName" (all its bytes); the issuer equals the subject;
/// valid from a day ago for 30 days; subjectAltName holds altNames when there are any.
certificate::X509Ptr unsignedCertificate(EVP_PKEY* key, const std::string& commonName,
                                         const std::vector<AltName>& altNames = {});

}  // namespace quenmark::test
