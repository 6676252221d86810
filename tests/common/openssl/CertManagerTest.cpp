#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "common/openssl/CertManager.hpp"
#include "tests/common/openssl/SampleCertificates.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/OpenSslText.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestCertificate.hpp"

namespace {

using log4cplus::ERROR_LOG_LEVEL;
using log4cplus::WARN_LOG_LEVEL;
using quenmark::certificate::BioPtr;
using quenmark::certificate::CertManager;
using quenmark::certificate::EvpPkeyPtr;
using quenmark::certificate::X509Ptr;
using quenmark::certificate::X509StoreCtxPtr;
using quenmark::test::AltName;
using quenmark::test::bioText;
using quenmark::test::certificatePem;
using quenmark::test::LogCaptureFixture;
using quenmark::test::readCertificate;
using quenmark::test::readPrivateKey;
using quenmark::test::TempRoot;
using quenmark::test::TestCertificate;
using quenmark::test::trustedCertificatePem;
using quenmark::test::unsignedCertificate;

constexpr const char* kPrefix = "[cid:7]  ";
constexpr const char* kBom = "\xEF\xBB\xBF";

// Writes the key in one of its PEM forms; with a cipher it is encrypted with "secret".
std::string keyPem(EVP_PKEY* key, bool traditional, const EVP_CIPHER* cipher = nullptr) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    auto* password = reinterpret_cast<unsigned char*>(const_cast<char*>("secret"));
    const int written =
        traditional ? PEM_write_bio_PrivateKey_traditional(bio.get(), key, cipher, password, 6, nullptr, nullptr)
                    : PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, cipher ? "secret" : nullptr, cipher ? 6 : 0,
                                                    nullptr, nullptr);
    EXPECT_EQ(written, 1);
    return bioText(bio.get());
}

// A self-signed EC certificate with exactly the given names and validity.
std::string certificateWithNames(const std::string& commonName, const std::vector<AltName>& altNames,
                                 std::int64_t notBefore, std::int64_t notAfter) {
    const EvpPkeyPtr key(EVP_EC_gen("P-256"));
    const X509Ptr certificate = unsignedCertificate(key.get(), commonName, altNames);
    ASN1_TIME_set(X509_getm_notBefore(certificate.get()), static_cast<time_t>(notBefore));
    ASN1_TIME_set(X509_getm_notAfter(certificate.get()), static_cast<time_t>(notAfter));
    EXPECT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);
    return certificatePem(certificate.get());
}

// Content of exactly size bytes: pem followed by filler lines.
std::string padded(const std::string& pem, std::size_t size) {
    std::string content = pem;
    while (content.size() < size) {
        content += content.size() + 64 <= size ? std::string(63, 'x') + "\n" : std::string(size - content.size(), 'x');
    }
    return content;
}

class CertManagerFileTest : public LogCaptureFixture {
protected:
    TempRoot root;
    const TestCertificate material = TestCertificate::selfSigned();
};

TEST_F(CertManagerFileTest, FileSizeLimitsAndByteOrderMark) {
    struct Row {
        const char* name;
        std::string content;
        bool certificateAccepted;
        bool keyAccepted;
        std::string certificateLog;  // expected ERROR text after the prefix ("" = no line)
        std::string keyLog;
    };
    const std::size_t limit = CertManager::kMaxFileBytes;
    const std::string both = material.certificatePem() + material.keyPem();
    const Row rows[] = {
        {"empty", "", false, false, "'  has a length of 0.", "'  has a length of 0."},
        {"exactly 2 MiB", padded(both, limit), true, true, "", ""},
        {"one byte over 2 MiB", padded(both, limit + 1), false, false, "'  has a length larger than 2 MB.",
         "'  has a length larger than 2 MB."},
        {"only a byte-order mark", kBom, false, false, "", "No or invalid private key: "},
        {"byte-order mark before PEM", kBom + both, true, true, "", ""},
    };
    for (const auto& row : rows) {
        const std::string file = root.writeFile("input.pem", row.content);
        // The ERROR line expected after the prefix, or none.
        const auto expectLog = [&](const std::string& text) {
            const std::string line = text.empty() || text.front() != '\''
                                         ? std::string(kPrefix) + text + file
                                         : std::string(kPrefix) + "file '" + file + text;
            EXPECT_EQ(logs.events().size(), text.empty() ? 0u : 1u) << row.name << "\n" << logs.dump();
            EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, line), text.empty() ? 0u : 1u) << row.name << "\n" << logs.dump();
            logs.clear();
        };
        logs.clear();
        EXPECT_EQ(
            CertManager::checkCertificateFile(file, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kPrefix),
            row.certificateAccepted)
            << row.name;
        expectLog(row.certificateLog);
        EXPECT_EQ(CertManager::checkKeyFile(file, nullptr, kPrefix), row.keyAccepted) << row.name;
        expectLog(row.keyLog);
    }
}

TEST_F(CertManagerFileTest, MissingFilesNameTheirKindAndErrno) {
    const std::string missing = root.file("missing.pem");
    std::string text = "unchanged";
    EXPECT_FALSE(CertManager::checkCertificateFile(missing, &text, nullptr, nullptr, nullptr, nullptr, nullptr, ""));
    EXPECT_FALSE(CertManager::checkKeyFile(missing, nullptr, ""));
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, "fopen_s of certificate '" + missing + "'  failed with error 2"), 1u)
        << logs.dump();
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, "fopen_s of key file '" + missing + "'  failed with error 2"), 1u)
        << logs.dump();
}

// A folder or a FIFO is no certificate or key file: opening it fails at once
// (a FIFO without writer would otherwise block the read).
TEST_F(CertManagerFileTest, NonRegularFilesCannotBeOpened) {
    const std::string folder = root.file("folder.pem");
    ASSERT_TRUE(boost::filesystem::create_directory(folder));
    const std::string fifo = root.file("fifo.pem");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        std::string path;
        int error;
    };
    for (const auto& row : {Row{folder, EISDIR}, Row{fifo, EINVAL}}) {
        logs.clear();
        EXPECT_FALSE(
            CertManager::checkCertificateFile(row.path, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ""));
        EXPECT_FALSE(CertManager::checkKeyFile(row.path, nullptr, ""));
        const std::string error = "'  failed with error " + std::to_string(row.error);
        EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, "fopen_s of certificate '" + row.path + error), 1u) << logs.dump();
        EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, "fopen_s of key file '" + row.path + error), 1u) << logs.dump();
        EXPECT_EQ(logs.events().size(), 2u) << logs.dump();
    }
}

TEST_F(CertManagerFileTest, CertificateOutputsDescribeTheCertificate) {
    const std::string pem =
        certificateWithNames("server01",
                             {{GEN_DNS, "server01"},
                              {GEN_DNS, "alt.example"},
                              {GEN_IPADD, std::string("\xC0\xA8\x01\x0A", 4)},
                              {GEN_IPADD, std::string("\x01\x02\x03\x04\x05", 5)},
                              {GEN_IPADD, std::string("\x20\x01\x0D\xB8", 4) + std::string(11, '\0') + "\x01"},
                              {GEN_EMAIL, "admin@alt.example"},
                              {GEN_URI, "https://alt.example/"},
                              {GEN_DNS, "alt.example"},
                              {GEN_DNS, std::string("cut\0tail", 8)}},
                             1700000000, 4102444800);
    // Text ahead of the PEM block is skipped, as in the files the system writes.
    const std::string file = root.writeFile("cert.pem", "Leading text\n" + pem);

    std::string textAndPem;
    std::string der;
    std::string commonName;
    std::vector<std::string> names = {"stale"};
    std::int64_t validFrom = 0;
    std::int64_t validTo = 0;
    ASSERT_TRUE(
        CertManager::checkCertificateFile(file, &textAndPem, &der, &commonName, &names, &validFrom, &validTo, kPrefix));

    const std::vector<std::string> expectedNames = {
        "server01", "alt.example", "192.168.1.10", "2001:0DB8:0000:0000:0000:0000:0000:0001", "", "cut"};
    EXPECT_EQ(names, expectedNames);
    EXPECT_EQ(commonName, "server01");
    EXPECT_EQ(validFrom, 1700000000);
    EXPECT_EQ(validTo, 4102444800);
    EXPECT_EQ(textAndPem.rfind("Certificate:", 0), 0u);
    EXPECT_EQ(textAndPem.substr(textAndPem.size() - pem.size()), pem);

    const X509Ptr certificate = readCertificate(pem);
    unsigned char* encoded = nullptr;
    const int encodedLength = i2d_X509(certificate.get(), &encoded);
    EXPECT_EQ(der, std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(encodedLength)));
    OPENSSL_free(encoded);

    EXPECT_EQ(logs.count(WARN_LOG_LEVEL, std::string(kPrefix) +
                                             "Subject Alt Name detected as ip address type, but got length of "
                                             "string of '5', ignoring this entry!"),
              1u)
        << logs.dump();
}

TEST_F(CertManagerFileTest, CertificateWithoutNamesGivesEmptyList) {
    const std::string file = root.writeFile("cert.pem", certificateWithNames("", {}, 1700000000, 1800000000));
    std::string commonName = "stale";
    std::vector<std::string> names = {"stale"};
    ASSERT_TRUE(CertManager::checkCertificateFile(file, nullptr, nullptr, &commonName, &names, nullptr, nullptr, ""));
    EXPECT_EQ(commonName, "");
    EXPECT_TRUE(names.empty());
}

// A TRUSTED CERTIFICATE block is a certificate the server loads, so the start reads it too.
TEST_F(CertManagerFileTest, TrustedCertificateIsReadAsItsCertificate) {
    const std::string pem = material.certificatePem();
    const std::string file = root.writeFile("cert.pem", "\xEF\xBB\xBF" + trustedCertificatePem(pem));
    std::string textAndPem;
    std::string commonName;
    ASSERT_TRUE(
        CertManager::checkCertificateFile(file, &textAndPem, nullptr, &commonName, nullptr, nullptr, nullptr, ""));
    EXPECT_EQ(commonName, "localhost");
    EXPECT_EQ(textAndPem.rfind("Certificate:", 0), 0u);
    EXPECT_EQ(textAndPem.substr(textAndPem.size() - pem.size()), pem);
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

TEST_F(CertManagerFileTest, FileWithoutCertificateFailsSilently) {
    const std::string file = root.writeFile("cert.pem", material.keyPem() + "no certificate here\n");
    EXPECT_FALSE(CertManager::checkCertificateFile(file, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ""));
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

TEST_F(CertManagerFileTest, KeyFilesInEveryUnencryptedFormAreReadAsPkcs8) {
    const EvpPkeyPtr ecKey = readPrivateKey(material.keyPem());
    const EvpPkeyPtr rsaKey(EVP_RSA_gen(1024));
    struct Row {
        const char* name;
        EVP_PKEY* key;
        std::string pem;
        const char* block;
    };
    const Row rows[] = {
        {"EC PKCS#8", ecKey.get(), keyPem(ecKey.get(), false), "-----BEGIN PRIVATE KEY-----"},
        {"EC traditional", ecKey.get(), keyPem(ecKey.get(), true), "-----BEGIN EC PRIVATE KEY-----"},
        {"RSA PKCS#8", rsaKey.get(), keyPem(rsaKey.get(), false), "-----BEGIN PRIVATE KEY-----"},
        {"RSA traditional", rsaKey.get(), keyPem(rsaKey.get(), true), "-----BEGIN RSA PRIVATE KEY-----"},
    };
    for (const auto& row : rows) {
        ASSERT_NE(row.pem.find(row.block), std::string::npos) << row.name;
        const std::string file = root.writeFile("key.pem", row.pem);
        std::string pem;
        ASSERT_TRUE(CertManager::checkKeyFile(file, &pem, "")) << row.name;
        EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << row.name;
        const EvpPkeyPtr reread = readPrivateKey(pem);
        ASSERT_TRUE(reread) << row.name;
        EXPECT_EQ(EVP_PKEY_eq(reread.get(), row.key), 1) << row.name;
    }
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

// An encrypted key must fail at once. OpenSSL's own password prompt reads from
// the terminal or, without one, from standard input: the password waits there,
// so a read that fell back to the prompt would succeed.
TEST_F(CertManagerFileTest, EncryptedKeysFailWithoutAskingForAPassword) {
    const EvpPkeyPtr key = readPrivateKey(material.keyPem());
    int passwordPipe[2];
    ASSERT_EQ(::pipe(passwordPipe), 0);
    const std::string typed = "secret\nsecret\nsecret\nsecret\n";
    ASSERT_EQ(::write(passwordPipe[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::close(passwordPipe[1]);
    const int savedStdin = ::dup(STDIN_FILENO);
    ::dup2(passwordPipe[0], STDIN_FILENO);
    ::close(passwordPipe[0]);

    const std::string pkcs8 = root.writeFile("pkcs8.pem", keyPem(key.get(), false, EVP_aes_128_cbc()));
    const std::string traditional = root.writeFile("traditional.pem", keyPem(key.get(), true, EVP_aes_128_cbc()));
    const bool pkcs8Read = CertManager::checkKeyFile(pkcs8, nullptr, "");
    const bool traditionalRead = CertManager::checkKeyFile(traditional, nullptr, "");

    ::dup2(savedStdin, STDIN_FILENO);
    ::close(savedStdin);
    EXPECT_FALSE(pkcs8Read);
    EXPECT_FALSE(traditionalRead);
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, "No or invalid private key: " + pkcs8), 1u) << logs.dump();
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, "No or invalid private key: " + traditional), 1u) << logs.dump();
}

TEST(CertManagerErrorTest, ReportsOldestQueuedErrorOrSuccess) {
    ERR_clear_error();
    unsigned long code = 99;
    std::string text;
    CertManager::getOpenSSLError(code, text);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(text, "sucess.");

    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    CertManager::getOpenSSLError(code, text);
    EXPECT_EQ(ERR_GET_LIB(code), ERR_LIB_PEM);
    EXPECT_EQ(ERR_GET_REASON(code), PEM_R_NO_START_LINE);
    char expected[512] = {};
    ERR_error_string_n(code, expected, sizeof(expected));
    EXPECT_EQ(text, expected);
    ERR_clear_error();
}

TEST(CertManagerBomTest, SkipsOnlyACompleteMark) {
    struct Row {
        const char* name;
        std::string data;
        std::size_t skipped;
    };
    const Row rows[] = {
        {"mark and text", std::string(kBom) + "abc", 3},
        {"mark only", kBom, 3},
        {"two bytes of the mark", "\xEF\xBB", 0},
        {"no mark", "abc", 0},
        {"empty", "", 0},
    };
    for (const auto& row : rows) {
        const char* data = nullptr;
        std::size_t length = 99;
        CertManager::skipUtf8Bom(row.data.data(), row.data.size(), &data, &length);
        EXPECT_EQ(data, row.data.data() + row.skipped) << row.name;
        EXPECT_EQ(length, row.data.size() - row.skipped) << row.name;
    }
}

// The trust store: OpenSSL's default locations plus the system's root bundle.
class CertManagerStoreTest : public LogCaptureFixture {
protected:
    static bool verifies(X509_STORE* store, const std::string& pem) {
        const X509Ptr certificate = readCertificate(pem);
        const X509StoreCtxPtr context(X509_STORE_CTX_new());
        if (store == nullptr || X509_STORE_CTX_init(context.get(), store, certificate.get(), nullptr) != 1) {
            return false;
        }
        const bool verified = X509_verify_cert(context.get()) == 1;
        ERR_clear_error();
        return verified;
    }

    TempRoot root;
    const TestCertificate authority = TestCertificate::authority();
    const TestCertificate server = authority.issue({"server.test", {"server.test"}});
    const std::string noRootsLine = "Error opening windows certificate store, no root certificates will be loaded!";
};

TEST_F(CertManagerStoreTest, TrustsTheSystemRootBundle) {
    // A block that does not decode is skipped; the bundle goes on.
    root.writeFile(
        "etc/ssl/certs/ca-certificates.crt",
        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\nsome text\n" + authority.certificatePem());
    CertManager manager;
    EXPECT_EQ(manager.getTrustedStore(), nullptr);
    ASSERT_TRUE(manager.init(kPrefix));
    EXPECT_TRUE(verifies(manager.getTrustedStore(), server.certificatePem()));
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
    EXPECT_EQ(ERR_peek_error(), 0u);

    // A second init builds the store anew from the same sources.
    ASSERT_TRUE(manager.init(kPrefix));
    EXPECT_TRUE(verifies(manager.getTrustedStore(), server.certificatePem()));

    EXPECT_TRUE(manager.deinit());
    EXPECT_EQ(manager.getTrustedStore(), nullptr);
    EXPECT_TRUE(manager.deinit());
}

TEST_F(CertManagerStoreTest, WithoutRootBundleKeepsDefaultPathsAndSucceeds) {
    CertManager manager;
    ASSERT_TRUE(manager.init(kPrefix));
    EXPECT_NE(manager.getTrustedStore(), nullptr);
    EXPECT_FALSE(verifies(manager.getTrustedStore(), server.certificatePem()));
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, kPrefix + noRootsLine), 1u) << logs.dump();
}

// The store is also released without deinit; the leak checker watches this test.
TEST_F(CertManagerStoreTest, DestructorReleasesTheStore) {
    root.writeFile("etc/ssl/certs/ca-certificates.crt", authority.certificatePem());
    auto manager = std::make_unique<CertManager>();
    ASSERT_TRUE(manager->init(""));
    ASSERT_NE(manager->getTrustedStore(), nullptr);
    manager.reset();
}

}  // namespace
