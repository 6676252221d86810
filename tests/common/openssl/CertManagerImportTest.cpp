#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "common/openssl/CertManager.hpp"
#include "tests/common/openssl/SampleCertificates.hpp"
#include "tests/support/Command.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/OpenSslText.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestCertificate.hpp"

namespace {

using log4cplus::ERROR_LOG_LEVEL;
using quenmark::certificate::BioPtr;
using quenmark::certificate::CertManager;
using quenmark::certificate::EvpPkeyPtr;
using quenmark::certificate::X509Ptr;
using quenmark::test::bioText;
using quenmark::test::certificatePem;
using quenmark::test::fileMode;
using quenmark::test::folderEntries;
using quenmark::test::LogCaptureFixture;
using quenmark::test::readPrivateKey;
using quenmark::test::runCommand;
using quenmark::test::TempRoot;
using quenmark::test::TestCertificate;
using quenmark::test::unsignedCertificate;

constexpr const char* kPrefix = "[cid:4]  ";
constexpr const char* kBom = "\xEF\xBB\xBF";

// The PEM blocks of text, in order.
std::vector<std::string> pemBlocks(const std::string& text) {
    std::vector<std::string> blocks;
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----\n";
    for (auto at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
        blocks.push_back(text.substr(at, text.find(end, at) + end.size() - at));
    }
    return blocks;
}

// A leaf issued by an intermediate of a test authority, and the live files of a server.
class CertManagerImportTest : public LogCaptureFixture {
protected:
    bool importPem(const std::string& cert, const std::string& key, const std::string& chain) {
        return CertManager::checkPEMAndWritePEM(cert.data(), cert.size(), key.data(), key.size(), chain.data(),
                                                chain.size(), certFile, keyFile, chainFile, commonName, err, errText,
                                                kPrefix);
    }
    bool importArchive(const std::string& archive, const char* password) {
        return CertManager::checkPFXAndWritePEM(archive.data(), archive.size(), password, certFile, keyFile, chainFile,
                                                commonName, err, errText, kPrefix);
    }
    void writeOldFiles() {
        root.writeFile("live/cert.pem", "old certificate\n");
        root.writeFile("live/key.pem", "old key\n");
        root.writeFile("live/chain.pem", "old chain\n");
    }
    std::string content(const std::string& name) const { return root.readFile("live/" + name).value_or("<none>"); }
    std::vector<std::string> files() const { return folderEntries(root.file("live")); }
    void expectOldFiles(const char* row) const {
        EXPECT_EQ(content("cert.pem"), "old certificate\n") << row;
        EXPECT_EQ(content("key.pem"), "old key\n") << row;
        EXPECT_EQ(content("chain.pem"), "old chain\n") << row;
        EXPECT_EQ(files(), (std::vector<std::string>{"cert.pem", "chain.pem", "key.pem"})) << row;
    }

    TempRoot root;
    const TestCertificate authority = TestCertificate::authority();
    const TestCertificate intermediate = authority.issueAuthority("Quenmark Test Intermediate");
    const TestCertificate leaf = intermediate.issue({"import.example", {"import.example"}});
    const std::string certFile = root.file("live/cert.pem");
    const std::string keyFile = root.file("live/key.pem");
    const std::string chainFile = root.file("live/chain.pem");
    std::string commonName = "unchanged";
    unsigned long err = 0;
    std::string errText;
};

TEST_F(CertManagerImportTest, PemUploadIsWrittenByteForByte) {
    writeOldFiles();
    ::chmod(keyFile.c_str(), 0644);
    const std::string chain = intermediate.certificatePem() + authority.certificatePem();
    ASSERT_TRUE(importPem(kBom + leaf.certificatePem(), kBom + leaf.keyPem(), kBom + chain)) << errText;
    EXPECT_EQ(commonName, "import.example");
    EXPECT_EQ(content("cert.pem"), leaf.certificatePem());
    EXPECT_EQ(content("key.pem"), leaf.keyPem());
    EXPECT_EQ(content("chain.pem"), chain);
    EXPECT_EQ(fileMode(keyFile), 0600u);
    EXPECT_EQ(fileMode(certFile), 0644u);
    EXPECT_EQ(files(), (std::vector<std::string>{"cert.pem", "chain.pem", "key.pem"}));
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

TEST_F(CertManagerImportTest, PemUploadWithoutChainRemovesTheOldChain) {
    writeOldFiles();
    ASSERT_TRUE(CertManager::checkPEMAndWritePEM(leaf.certificatePem().data(), leaf.certificatePem().size(),
                                                 leaf.keyPem().data(), leaf.keyPem().size(), nullptr, 0, certFile,
                                                 keyFile, chainFile, commonName, err, errText, kPrefix));
    EXPECT_EQ(files(), (std::vector<std::string>{"cert.pem", "key.pem"}));
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

TEST_F(CertManagerImportTest, PemUploadThatFailsItsChecksWritesNothing) {
    const auto other = TestCertificate::selfSigned();
    const auto rsa = TestCertificate::selfSigned({"rsa.example", {}, {}, -1, 30, TestCertificate::KeyType::Rsa2048});
    const EvpPkeyPtr key = readPrivateKey(leaf.keyPem());
    const BioPtr encrypted(BIO_new(BIO_s_mem()));
    PEM_write_bio_PKCS8PrivateKey(encrypted.get(), key.get(), EVP_aes_128_cbc(), "secret", 6, nullptr, nullptr);
    struct Row {
        const char* name;
        std::string cert;
        std::string key;
        std::string chain;
        std::string text;
    };
    const Row rows[] = {
        {"no certificate", "text", leaf.keyPem(), "", "In memory check of uploaded certificate failed!"},
        {"no key", leaf.certificatePem(), "text", "", "In memory check of uploaded key failed!"},
        {"encrypted key", leaf.certificatePem(), bioText(encrypted.get()), "",
         "In memory check of uploaded key failed!"},
        {"key of another certificate", leaf.certificatePem(), other.keyPem(), "",
         "The uploaded private key does not belong to the uploaded certificate!"},
        {"key of another type", leaf.certificatePem(), rsa.keyPem(), intermediate.certificatePem(),
         "The uploaded private key does not belong to the uploaded certificate!"},
        {"chain without certificate", leaf.certificatePem(), leaf.keyPem(), other.keyPem(),
         "In memory check of uploaded chain failed!"},
        {"chain of only a byte-order mark", leaf.certificatePem(), leaf.keyPem(), kBom,
         "In memory check of uploaded chain failed!"},
    };
    for (const auto& row : rows) {
        writeOldFiles();
        logs.clear();
        EXPECT_FALSE(importPem(row.cert, row.key, row.chain)) << row.name;
        EXPECT_EQ(errText, row.text) << row.name;
        EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, kPrefix + row.text), 1u) << row.name << "\n" << logs.dump();
        expectOldFiles(row.name);
    }
}

// Every file is replaced or none: a file that cannot be written puts back those written before it.
TEST_F(CertManagerImportTest, PemUploadThatCannotBeWrittenLeavesTheOldFiles) {
    struct Row {
        const char* name;
        std::string blocked;  // a folder that stands in the way
        std::string logLine;
        std::string errText;
        int error;
    };
    const Row rows[] = {
        {"key folder missing", "live/keys/key.pem",
         "Cannot open private key file for writing: ", "cannot open private key file for writing: ", ENOENT},
        {"folder at the chain's path", "live/chain.pem/inside", "write failed of chain file ",
         "write failed of chain file ", EISDIR},
    };
    for (const auto& row : rows) {
        boost::filesystem::remove_all(root.file("live"));
        root.writeFile("live/cert.pem", "old certificate\n");
        root.writeFile("live/key.pem", "old key\n");
        std::string key = keyFile;
        if (row.error == EISDIR) {
            root.writeFile(row.blocked, "");
        } else {
            key = root.file(row.blocked);
        }
        const std::string failing = row.error == EISDIR ? chainFile : key;
        logs.clear();
        const std::string chain = intermediate.certificatePem();
        EXPECT_FALSE(CertManager::checkPEMAndWritePEM(
            leaf.certificatePem().data(), leaf.certificatePem().size(), leaf.keyPem().data(), leaf.keyPem().size(),
            chain.data(), chain.size(), certFile, key, chainFile, commonName, err, errText, kPrefix))
            << row.name;
        EXPECT_EQ(err, static_cast<unsigned long>(row.error)) << row.name;
        EXPECT_EQ(errText, row.errText + failing) << row.name;
        EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, kPrefix + row.logLine + failing), 1u) << row.name << "\n" << logs.dump();
        EXPECT_EQ(content("cert.pem"), "old certificate\n") << row.name;
        EXPECT_EQ(content("key.pem"), "old key\n") << row.name;
    }
}

// Files that did not exist before a failed import do not exist after it.
TEST_F(CertManagerImportTest, FailedImportRemovesWhatItWrote) {
    root.writeFile("live/chain.pem/inside", "");
    const std::string chain = intermediate.certificatePem();
    EXPECT_FALSE(importPem(leaf.certificatePem(), leaf.keyPem(), chain));
    EXPECT_EQ(files(), std::vector<std::string>{"chain.pem"});
}

TEST_F(CertManagerImportTest, InMemoryChecks) {
    const EvpPkeyPtr key(EVP_EC_gen("P-256"));
    const X509Ptr onlyCn = unsignedCertificate(key.get(), "");
    X509_NAME* const subject = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("only.example"), -1,
                               -1, 0);
    X509_set_subject_name(onlyCn.get(), subject);
    X509_NAME_free(subject);
    X509_sign(onlyCn.get(), key.get(), EVP_sha256());
    const X509Ptr noCn = unsignedCertificate(key.get(), "");
    X509_sign(noCn.get(), key.get(), EVP_sha256());

    const std::string onlyCnPem = certificatePem(onlyCn.get());
    ASSERT_TRUE(CertManager::checkPemCertInMemory(onlyCnPem.data(), onlyCnPem.size(), commonName, err, errText, ""));
    EXPECT_EQ(commonName, "only.example");
    commonName = "unchanged";
    const std::string noCnPem = certificatePem(noCn.get());
    ASSERT_TRUE(CertManager::checkPemCertInMemory(noCnPem.data(), noCnPem.size(), commonName, err, errText, ""));
    EXPECT_EQ(commonName, "unchanged");

    const std::string text = "no certificate";
    EXPECT_FALSE(CertManager::checkPemCertInMemory(text.data(), text.size(), commonName, err, errText, kPrefix));
    EXPECT_EQ(errText, "Invalid X.509 Certificate");
    EXPECT_EQ(ERR_GET_REASON(err), PEM_R_NO_START_LINE);
    EXPECT_TRUE(logs.events().empty()) << logs.dump();

    // A length OpenSSL would take as negative (and then read up to a zero byte) is refused.
    const std::uint64_t tooLong = static_cast<std::uint64_t>(INT_MAX) + 1;
    EXPECT_FALSE(CertManager::checkPemCertInMemory(text.data(), tooLong, commonName, err, errText, kPrefix));
    EXPECT_EQ(errText, "BIO_new_mem_buf failed.");
    EXPECT_FALSE(CertManager::checkPemKeyInMemory(text.data(), tooLong, err, errText, kPrefix));
    EXPECT_FALSE(CertManager::checkPemChainInMemory(text.data(), tooLong, err, errText, kPrefix));
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, std::string(kPrefix) + "BIO_new_mem_buf failed."), 1u) << logs.dump();
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, std::string(kPrefix) + " BIO_new_mem_buf failed "), 2u) << logs.dump();

    const std::string markedKey = kBom + leaf.keyPem();
    EXPECT_TRUE(CertManager::checkPemKeyInMemory(markedKey.data(), markedKey.size(), err, errText, ""));
    const std::string chain = "text\n" + intermediate.certificatePem() + authority.certificatePem();
    EXPECT_TRUE(CertManager::checkPemChainInMemory(chain.data(), chain.size(), err, errText, ""));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// Archives made by openssl's own pkcs12 tool, the legacy algorithms included.
class CertManagerArchiveTest : public CertManagerImportTest {
protected:
    void SetUp() override {
        CertManagerImportTest::SetUp();
        root.writeFile("in/leaf.pem", leaf.certificatePem());
        root.writeFile("in/key.pem", leaf.keyPem());
        root.writeFile("in/cas.pem", intermediate.certificatePem() + authority.certificatePem());
    }

    // The archive that "openssl pkcs12 -export" makes with options.
    std::string archive(const std::string& options) const {
        const std::string file = root.file("in/archive.p12");
        const std::string output = runCommand("openssl pkcs12 -export -passout pass:secret -out " + file + " " +
                                              options + " -in " + root.file("in/leaf.pem"));
        EXPECT_EQ(output, "") << options;
        return root.readFile("in/archive.p12").value_or("");
    }
    std::string withKey(const std::string& options) const { return options + " -inkey " + root.file("in/key.pem"); }
};

TEST_F(CertManagerArchiveTest, ArchivesOfEveryAgeImport) {
    struct Row {
        const char* name;
        std::string options;
        bool hasChain;
    };
    const Row rows[] = {
        {"current algorithms", withKey("-certfile " + root.file("in/cas.pem")), true},
        {"legacy algorithms (RC2, 3DES)", withKey("-legacy -certfile " + root.file("in/cas.pem")), true},
        {"legacy, without chain", withKey("-legacy"), false},
        {"without chain", withKey(""), false},
    };
    for (const auto& row : rows) {
        writeOldFiles();
        commonName = "unchanged";
        logs.clear();
        const std::string file = archive(row.options);
        ASSERT_TRUE(importArchive(kBom + file, "secret")) << row.name << ": " << errText;
        EXPECT_EQ(commonName, "import.example") << row.name;
        const std::string certificate = content("cert.pem");
        EXPECT_EQ(certificate.rfind("Certificate:\n", 0), 0u) << row.name;
        EXPECT_EQ(pemBlocks(certificate), std::vector<std::string>{leaf.certificatePem()}) << row.name;
        EXPECT_EQ(content("key.pem").rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << row.name;
        EXPECT_EQ(runCommand("openssl pkey -pubout -in " + keyFile),
                  runCommand("openssl pkey -pubout -in " + root.file("in/key.pem")))
            << row.name;
        EXPECT_EQ(fileMode(keyFile), 0600u) << row.name;
        if (row.hasChain) {
            // The further certificates in the order the archive holds them.
            const std::string listed = runCommand("openssl pkcs12 -nokeys -cacerts -passin pass:secret -in " +
                                                  root.file("in/archive.p12") + (row.name[0] == 'l' ? " -legacy" : ""));
            EXPECT_EQ(pemBlocks(content("chain.pem")), pemBlocks(listed)) << row.name;
            EXPECT_EQ(content("chain.pem"), intermediate.certificatePem() + authority.certificatePem()) << row.name;
        } else {
            EXPECT_EQ(files(), (std::vector<std::string>{"cert.pem", "key.pem"})) << row.name;
        }
        EXPECT_TRUE(logs.events().empty()) << row.name << "\n" << logs.dump();
    }
}

TEST_F(CertManagerArchiveTest, ArchivesThatCannotBeImportedWriteNothing) {
    const std::string current = archive(withKey(""));
    const std::string legacy = archive(withKey("-legacy"));
    const std::string noKey = archive("-nokeys");
    const std::string noCertificate = (runCommand("openssl pkcs12 -export -nocerts -passout pass:secret -out " +
                                                  root.file("in/key.p12") + " -inkey " + root.file("in/key.pem")),
                                       root.readFile("in/key.p12").value_or(""));
    struct Row {
        const char* name;
        std::string archive;
        const char* password;
        std::string errText;
    };
    const Row rows[] = {
        {"wrong password", current, "wrong", "wrong password"},
        {"wrong password, legacy", legacy, "wrong", "wrong password"},
        {"no key", noKey, "secret", "Certificate could not be loaded."},
        {"no certificate", noCertificate, "secret", "Certificate could not be loaded."},
    };
    for (const auto& row : rows) {
        writeOldFiles();
        err = 0;
        EXPECT_FALSE(importArchive(row.archive, row.password)) << row.name;
        EXPECT_EQ(errText, row.errText) << row.name;
        expectOldFiles(row.name);
    }
    writeOldFiles();
    EXPECT_FALSE(importArchive(current, "wrong"));
    EXPECT_EQ(ERR_GET_LIB(err), ERR_LIB_PKCS12);
    EXPECT_EQ(ERR_GET_REASON(err), PKCS12_R_MAC_VERIFY_FAILURE);

    // Bytes that are no archive give OpenSSL's reason.
    err = 0;
    EXPECT_FALSE(importArchive("no archive", "secret"));
    EXPECT_NE(err, 0u);
    EXPECT_EQ(errText, ERR_reason_error_string(err) != nullptr ? ERR_reason_error_string(err) : "unknown error");
    expectOldFiles("no archive");
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

TEST_F(CertManagerArchiveTest, ArchiveThatCannotBeWrittenLeavesTheOldFiles) {
    writeOldFiles();
    const std::string file = archive(withKey("-certfile " + root.file("in/cas.pem")));
    boost::filesystem::remove(chainFile);
    root.writeFile("live/chain.pem/inside", "");
    EXPECT_FALSE(importArchive(file, "secret"));
    EXPECT_EQ(err, static_cast<unsigned long>(EISDIR));
    EXPECT_EQ(errText, "Could not open chain file '" + chainFile + "' for writing !");
    EXPECT_EQ(content("cert.pem"), "old certificate\n");
    EXPECT_EQ(content("key.pem"), "old key\n");
    EXPECT_EQ(commonName, "unchanged");
}

}  // namespace
