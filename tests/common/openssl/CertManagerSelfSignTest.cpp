#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "common/openssl/CertManager.hpp"
#include "tests/support/Command.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/OpenSslText.hpp"
#include "tests/support/TempRoot.hpp"

namespace {

using log4cplus::ERROR_LOG_LEVEL;
using log4cplus::WARN_LOG_LEVEL;
using quenmark::certificate::CertManager;
using quenmark::certificate::EvpPkeyPtr;
using quenmark::certificate::X509Ptr;
using quenmark::test::certificatePem;
using quenmark::test::fileMode;
using quenmark::test::folderEntries;
using quenmark::test::LogCaptureFixture;
using quenmark::test::runCommand;
using quenmark::test::TempRoot;

constexpr const char* kSubjectStart = "/C=AT/ST=Upper Vesland/L=Harnwick/O=Quenmark";
constexpr const char* kSubjectEnd = "/emailAddress=office@quenmark.invalid";
// Small keys keep the tests of the certificate's content fast.
constexpr std::int32_t kTestBits = 1024;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Restores the process's umask at the end of a test.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : previous(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t previous;
};

class CertManagerMkitTest : public LogCaptureFixture {
protected:
    TempRoot root;
};

TEST_F(CertManagerMkitTest, NamesAndExtensionsFollowTheHostName) {
    struct Row {
        const char* name;
        std::string host;
        bool addOrganizationalUnit;
        std::string altName;   // subjectAltName as openssl prints it
        std::string subject;   // between the fixed start and end
        std::string netscape;  // Netscape SSL server name
    };
    const Row rows[] = {
        {"IPv4 address", "192.168.1.10", false, "IP Address:192.168.1.10", "/CN=192.168.1.10", "192.168.1.10"},
        {"IPv6 address", "::1", false, "IP Address:0:0:0:0:0:0:0:1", "/CN=::1", "::1"},
        {"DNS name", "server01", false, "DNS:server01", "/CN=server01", "server01"},
        {"blanks around", " \tserver01  ", false, "DNS:server01", "/CN=server01", "server01"},
        {"64 characters", std::string(64, 'a'), false, "DNS:" + std::string(64, 'a'), "/CN=" + std::string(64, 'a'),
         std::string(64, 'a')},
        {"organisational unit", "server01", true, "DNS:server01", "/OU=RAZO/CN=server01", "server01"},
    };
    for (const auto& row : rows) {
        X509* rawCertificate = nullptr;
        EVP_PKEY* rawKey = nullptr;
        std::string errText;
        ASSERT_EQ(CertManager::mkit(&rawCertificate, &rawKey, kTestBits, 0, 3650, row.host, row.host,
                                    row.addOrganizationalUnit, errText),
                  0)
            << row.name << ": " << errText;
        const X509Ptr certificate(rawCertificate);
        const EvpPkeyPtr key(rawKey);
        const std::string file = root.writeFile("mkit.pem", certificatePem(certificate.get()));
        const std::string subject = kSubjectStart + row.subject + kSubjectEnd;
        EXPECT_EQ(runCommand("openssl x509 -noout -subject -issuer -nameopt compat -in " + file),
                  "subject=" + subject + "\nissuer=" + subject + "\n")
            << row.name;
        EXPECT_EQ(runCommand("openssl x509 -noout -ext subjectAltName,nsSslServerName -in " + file),
                  "X509v3 Subject Alternative Name: \n    " + row.altName + "\nNetscape SSL Server Name: \n    " +
                      row.netscape + "\n")
            << row.name;
        EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1) << row.name;
    }
}

TEST_F(CertManagerMkitTest, FailuresNameTheStepAndTheOpenSslReason) {
    struct Row {
        const char* name;
        std::string host;
        std::int32_t bits;
        std::string errText;
        std::int32_t code;
    };
    const std::string tooLong(65, 'a');
    const Row rows[] = {
        {"empty host name", "", kTestBits, "Could not add attribute CN with value  to a X509_NAME_OBJECT",
         ASN1_R_STRING_TOO_SHORT},
        {"blank host name", "   ", kTestBits, "Could not add attribute CN with value  to a X509_NAME_OBJECT",
         ASN1_R_STRING_TOO_SHORT},
        {"65 characters", tooLong, kTestBits,
         "Could not add attribute CN with value " + tooLong + " to a X509_NAME_OBJECT", ASN1_R_STRING_TOO_LONG},
        {"key too small", "server01", 100, "RSA_generate_key_ex failed!", 1},
    };
    for (const auto& row : rows) {
        // An error left over from earlier work must not become this failure's code.
        ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
        X509* certificate = nullptr;
        EVP_PKEY* key = nullptr;
        std::string errText;
        EXPECT_EQ(CertManager::mkit(&certificate, &key, row.bits, 0, 3650, row.host, row.host, false, errText),
                  row.code)
            << row.name;
        EXPECT_EQ(errText, row.errText) << row.name;
        EXPECT_EQ(certificate, nullptr) << row.name;
        EXPECT_EQ(key, nullptr) << row.name;
    }
    ERR_clear_error();
}

// Objects handed in are filled, stay the caller's and are freed only by it.
TEST_F(CertManagerMkitTest, FillsObjectsHandedInAndNeverFreesThem) {
    const X509Ptr certificate(X509_new());
    const EvpPkeyPtr key(EVP_PKEY_new());
    X509* certificateIn = certificate.get();
    EVP_PKEY* keyIn = key.get();
    std::string errText;
    ASSERT_EQ(CertManager::mkit(&certificateIn, &keyIn, kTestBits, 5, 1, "server01", "", false, errText), 0) << errText;
    EXPECT_EQ(certificateIn, certificate.get());
    EXPECT_EQ(keyIn, key.get());
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), kTestBits);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(certificate.get())), 5);
    // Without an alternative name there is neither subjectAltName nor the Netscape name.
    EXPECT_EQ(X509_get_ext_by_NID(certificate.get(), NID_subject_alt_name, -1), -1);
    EXPECT_EQ(X509_get_ext_by_NID(certificate.get(), NID_netscape_ssl_server_name, -1), -1);

    EXPECT_NE(CertManager::mkit(&certificateIn, &keyIn, kTestBits, 0, 1, "", "", false, errText), 0);
    EXPECT_EQ(certificateIn, certificate.get());
    EXPECT_EQ(keyIn, key.get());
}

class CertManagerSelfSignTest : public LogCaptureFixture {
protected:
    TempRoot root;
    const std::string certFile = root.file("OrvoWOLProxyCert.pem");
    const std::string keyFile = root.file("OrvoWOLProxyKey.pem");
    const std::string chainFile = root.file("OrvoWOLProxyChain.pem");
    unsigned long err = 0;
    std::string errText;
};

TEST_F(CertManagerSelfSignTest, WritesKeyAndCertificateForTheHostName) {
    const UmaskGuard umaskGuard(022);
    root.writeFile("OrvoWOLProxyChain.pem", "old chain\n");
    root.writeFile("OrvoWOLProxyKey.pem", "old key\n");
    ASSERT_EQ(::chmod(keyFile.c_str(), 0644), 0);
    const std::int64_t before = std::time(nullptr);

    ASSERT_TRUE(CertManager::createSelfSign("  server01  ", certFile, keyFile, chainFile, false, err, errText, ""))
        << errText;
    EXPECT_TRUE(logs.events().empty()) << logs.dump();

    // The chain belonged to the replaced certificate; no temporary file stays.
    EXPECT_EQ(folderEntries(root.path()),
              (std::vector<std::string>{"OrvoWOLProxyCert.pem", "OrvoWOLProxyKey.pem", "etc", "var"}));
    EXPECT_EQ(fileMode(keyFile), 0600u);
    EXPECT_EQ(fileMode(certFile), 0644u);

    const std::string certificate = *root.readFile("OrvoWOLProxyCert.pem");
    const std::string key = *root.readFile("OrvoWOLProxyKey.pem");
    EXPECT_EQ(certificate.rfind("Certificate:\n", 0), 0u);
    EXPECT_EQ(occurrences(certificate, "-----BEGIN CERTIFICATE-----"), 1u);
    EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(occurrences(key, "-----BEGIN"), 1u);

    std::string textAndPem;
    std::vector<std::string> names;
    std::int64_t validFrom = 0;
    std::int64_t validTo = 0;
    ASSERT_TRUE(
        CertManager::checkCertificateFile(certFile, &textAndPem, nullptr, nullptr, &names, &validFrom, &validTo, ""));
    EXPECT_EQ(textAndPem, certificate);
    EXPECT_EQ(names, std::vector<std::string>{"server01"});
    EXPECT_GE(validFrom, before - 1);
    EXPECT_LE(validFrom, std::time(nullptr) + 1);
    EXPECT_EQ(validTo - validFrom, 3650 * 86400);
    std::string pem;
    ASSERT_TRUE(CertManager::checkKeyFile(keyFile, &pem, ""));
    EXPECT_EQ(pem, key);

    const std::string text = runCommand("openssl x509 -noout -text -in " + certFile);
    for (const char* expected :
         {"Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption", "Public-Key: (4096 bit)",
          "Exponent: 65537 (0x10001)", "DNS:server01", "Digital Signature, Key Encipherment, Data Encipherment",
          "TLS Web Server Authentication"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    EXPECT_EQ(text.find("critical"), std::string::npos) << text;
    const std::string subject = std::string(kSubjectStart) + "/CN=server01" + kSubjectEnd;
    EXPECT_EQ(runCommand("openssl x509 -noout -subject -issuer -nameopt compat -in " + certFile),
              "subject=" + subject + "\nissuer=" + subject + "\n");
    EXPECT_EQ(runCommand("openssl pkey -check -noout -in " + keyFile), "Key is valid\n");
    EXPECT_EQ(runCommand("openssl verify -partial_chain -purpose sslserver -CAfile " + certFile + " " + certFile),
              certFile + ": OK\n");
    EXPECT_EQ(runCommand("openssl x509 -noout -modulus -in " + certFile),
              runCommand("openssl rsa -noout -modulus -in " + keyFile));
}

// A regenerated certificate for the same host must not repeat issuer and
// serial: each gets 16 random bytes with the top bit clear.
TEST_F(CertManagerMkitTest, SerialThatIsNotPositiveIsRandomAndPositive) {
    std::vector<std::string> serials;
    for (const std::int32_t serial : {0, 0, -7}) {
        X509* rawCertificate = nullptr;
        EVP_PKEY* rawKey = nullptr;
        std::string errText;
        ASSERT_EQ(CertManager::mkit(&rawCertificate, &rawKey, kTestBits, serial, 1, "server01", "", false, errText), 0)
            << errText;
        const X509Ptr certificate(rawCertificate);
        const EvpPkeyPtr key(rawKey);
        const std::string file = root.writeFile("serial.pem", certificatePem(certificate.get()));
        const std::string printed = runCommand("openssl x509 -noout -serial -in " + file);
        ASSERT_EQ(printed.rfind("serial=", 0), 0u) << printed;
        const std::string hex = printed.substr(7, printed.size() - 8);
        // At most 16 bytes, the first below 0x80, and not zero.
        EXPECT_LE(hex.size(), 32u) << hex;
        EXPECT_TRUE(hex.size() < 32 || hex[0] < '8') << hex;
        EXPECT_NE(hex.find_first_not_of('0'), std::string::npos) << hex;
        serials.push_back(hex);
    }
    EXPECT_NE(serials[0], serials[1]);
    EXPECT_NE(serials[1], serials[2]);
}

// The key goes first; a key write that fails leaves no certificate either.
TEST_F(CertManagerSelfSignTest, FailedKeyWriteLeavesNoCertificate) {
    root.writeFile("OrvoWOLProxyKey.pem/inside", "");
    root.writeFile("OrvoWOLProxyChain.pem", "chain\n");
    EXPECT_FALSE(CertManager::createSelfSign("server01", certFile, keyFile, chainFile, false, err, errText, "[p]  "));
    EXPECT_EQ(err, static_cast<unsigned long>(EISDIR));
    EXPECT_EQ(errText, "Is a directory");
    EXPECT_EQ(logs.count(WARN_LOG_LEVEL, "[p]  Error writing private key pem file"), 1u) << logs.dump();
    EXPECT_EQ(folderEntries(root.path()),
              (std::vector<std::string>{"OrvoWOLProxyChain.pem", "OrvoWOLProxyKey.pem", "etc", "var"}));
}

TEST_F(CertManagerSelfSignTest, CertificateInMissingFolderFailsWithTheSystemError) {
    const std::string missing = root.file("missing/OrvoWOLProxyCert.pem");
    EXPECT_FALSE(CertManager::createSelfSign("server01", missing, keyFile, "", false, err, errText, ""));
    EXPECT_EQ(err, static_cast<unsigned long>(ENOENT));
    EXPECT_EQ(errText, "No such file or directory");
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
    EXPECT_FALSE(boost::filesystem::exists(root.file("missing")));
}

TEST_F(CertManagerSelfSignTest, ChainThatCannotBeRemovedOnlyWarns) {
    root.writeFile("OrvoWOLProxyChain.pem/inside", "");
    EXPECT_TRUE(CertManager::createSelfSign("server01", certFile, keyFile, chainFile, false, err, errText, "[p]  "));
    EXPECT_EQ(logs.count(WARN_LOG_LEVEL, "[p]  boost::filesystem::remove failed with error message: "), 1u)
        << logs.dump();
    EXPECT_EQ(logs.count(WARN_LOG_LEVEL, " for file " + chainFile), 1u) << logs.dump();
    EXPECT_TRUE(CertManager::checkCertificateFile(certFile, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ""));
    EXPECT_TRUE(CertManager::checkKeyFile(keyFile, nullptr, ""));
}

TEST_F(CertManagerSelfSignTest, CertificateBuildFailureIsLoggedAndWritesNothing) {
    const std::string tooLong(65, 'h');
    err = 77;
    EXPECT_FALSE(CertManager::createSelfSign(tooLong, certFile, keyFile, chainFile, false, err, errText, "[p]  "));
    const std::string expected = "Could not add attribute CN with value " + tooLong + " to a X509_NAME_OBJECT";
    EXPECT_EQ(errText, expected);
    EXPECT_EQ(err, 77u);
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, "[p]  mkit failed with error " + std::to_string(ASN1_R_STRING_TOO_LONG) +
                                              " and error message: " + expected),
              1u)
        << logs.dump();
    EXPECT_EQ(folderEntries(root.path()), (std::vector<std::string>{"etc", "var"}));
}

}  // namespace
