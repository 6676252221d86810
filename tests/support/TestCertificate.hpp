#pragma once

#include <string>
#include <vector>

namespace quenmark::test {

/// The key algorithm of a TestCertificate; RSA-1024 is below what a TLS server takes by default.
enum class TestCertificateKeyType { EcP256, Rsa2048, Rsa1024 };
/// The digest a TestCertificate is signed with; a TLS server takes none signed with SHA-1.
enum class TestCertificateDigest { Sha256, Sha1 };

/// What to put into a TestCertificate.
struct TestCertificateOptions {
    std::string commonName = "localhost";
    /// subjectAltName DNS entries.
    std::vector<std::string> dnsNames = {"localhost"};
    /// subjectAltName IP entries ("127.0.0.1", "::1").
    std::vector<std::string> ipAddresses = {};
    /// Validity relative to now, in days (negative: in the past).
    long notBeforeDays = -1;
    long notAfterDays = 30;
    TestCertificateKeyType keyType = TestCertificateKeyType::EcP256;
    /// What the issuer signs it with.
    TestCertificateDigest digest = TestCertificateDigest::Sha256;
};

/// A private key and an X.509 certificate in PEM, made with OpenSSL for one
/// test. Self-signed, a small CA, or signed by such a CA:
///
///     const auto server = TestCertificate::selfSigned();                // CN and DNS name "localhost"
///     const auto ca = TestCertificate::authority();
///     const auto signedServer = ca.issue({"server.test", {"server.test"}});
///     const auto intermediate = ca.issueAuthority("Intermediate");
class TestCertificate {
public:
    using KeyType = TestCertificateKeyType;
    using Options = TestCertificateOptions;
    using Digest = TestCertificateDigest;

    /// A new key and a self-signed leaf certificate.
    static TestCertificate selfSigned(const Options& options = {});
    /// A new key and a self-signed CA certificate that can issue others.
    static TestCertificate authority(const std::string& commonName = "Quenmark Test CA",
                                     KeyType keyType = KeyType::EcP256);
    /// A new key and a leaf certificate signed by this certificate (which should come from authority()).
    TestCertificate issue(const Options& options = {}) const;
    /// A new key and an intermediate CA certificate signed by this certificate.
    TestCertificate issueAuthority(const std::string& commonName, Digest digest = Digest::Sha256) const;

    /// The private key, PKCS#8 PEM.
    const std::string& keyPem() const noexcept { return key; }
    /// The certificate, PEM.
    const std::string& certificatePem() const noexcept { return certificate; }
    /// Writes the key and the certificate to the two files (overwriting them).
    void writePemFiles(const std::string& keyPath, const std::string& certificatePath) const;

private:
    TestCertificate(std::string key, std::string certificate);

    std::string key;
    std::string certificate;
};

}  // namespace quenmark::test
