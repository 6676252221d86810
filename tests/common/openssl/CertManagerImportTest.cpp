#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/openssl/CertManager.hpp"
#include "tests/common/openssl/FileCase.hpp"
#include "tests/common/openssl/SampleCertificates.hpp"
#include "tests/support/Command.hpp"
#include "tests/support/Fifo.hpp"
#include "tests/support/ForkedCall.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MountNamespace.hpp"
#include "tests/support/OpenSslText.hpp"
#include "tests/support/ServedSet.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestCertificate.hpp"

namespace {

using log4cplus::ERROR_LOG_LEVEL;
using quenmark::certificate::BioPtr;
using quenmark::certificate::CertManager;
using quenmark::certificate::EvpPkeyPtr;
using quenmark::certificate::Pkcs12Ptr;
using quenmark::certificate::X509ExtensionPtr;
using quenmark::certificate::X509Ptr;
using quenmark::certificate::X509StackPtr;
using quenmark::test::bindInPrivateMounts;
using quenmark::test::bioText;
using quenmark::test::CaseConditions;
using quenmark::test::certificatePem;
using quenmark::test::fileMode;
using quenmark::test::finishesWithoutFifoWriter;
using quenmark::test::folderEntries;
using quenmark::test::handOver;
using quenmark::test::LogCaptureFixture;
using quenmark::test::logLines;
using quenmark::test::outcomeText;
using quenmark::test::readCertificate;
using quenmark::test::readPrivateKey;
using quenmark::test::runCase;
using quenmark::test::runCommand;
using quenmark::test::runInChild;
using quenmark::test::serveFiles;
using quenmark::test::sharedFolderFile;
using quenmark::test::SkippedRows;
using quenmark::test::TempRoot;
using quenmark::test::TestCertificate;
using quenmark::test::treeState;
using quenmark::test::trustedCertificatePem;
using quenmark::test::UnprivilegedUser;
using quenmark::test::unsignedCertificate;

constexpr const char* kPrefix = "[cid:4]  ";
constexpr const char* kBom = "\xEF\xBB\xBF";
// A PEM block whose body is no base64.
constexpr const char* kBrokenKeyBlock = "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n";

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
    bool importPemTo(const std::string& cert, const std::string& key, const std::string& chain,
                     const std::string& keyPath, const std::string& chainPath) {
        return CertManager::checkPEMAndWritePEM(cert.data(), cert.size(), key.data(), key.size(), chain.data(),
                                                chain.size(), certFile, keyPath, chainPath, commonName, err, errText,
                                                kPrefix);
    }
    // The old set in live, and an empty store folder.
    void freshSet() {
        boost::filesystem::remove_all(root.file("live"));
        boost::filesystem::remove_all(root.file("store"));
        writeOldFiles();
        boost::filesystem::create_directories(root.file("store"));
    }
    // A fresh set for a row, handed over to the unprivileged user when the row
    // runs as one, then changed by place; nothing when the row cannot run here.
    std::optional<UnprivilegedUser> prepareRow(SkippedRows& skipped, const CaseConditions& conditions,
                                               const std::string& name, const std::function<void()>& place) {
        freshSet();
        auto user = skipped.userFor(conditions, root.path(), name);
        if (user) {
            place();
        }
        return user;
    }
    // Runs import in a child under conditions; its outcome as one text.
    std::string runImport(const CaseConditions& conditions, const UnprivilegedUser& user,
                          const std::function<bool()>& import) {
        return runCase(conditions, user, [&] {
            logs.clear();
            const bool done = import();
            return outcomeText(done, err, errText, logLines(logs));
        });
    }
    // The outcome of a PEM import that failed with error and text, after the ERROR line.
    static std::string pemFailure(int error, const std::string& text, const std::string& line) {
        return outcomeText(false, static_cast<unsigned long>(error), text, {"ERROR " + std::string(kPrefix) + line});
    }
    std::string content(const std::string& name) const { return root.readFile("live/" + name).value_or("<none>"); }
    // What stands in the live and store folders.
    // With identity, a file written again with its old content counts as changed.
    std::string state(bool identity = false) const {
        return treeState(root.file("live"), identity) + treeState(root.file("store"), identity);
    }
    // Replaces the chain file with a link to a CA bundle in the store folder.
    void linkChainElsewhere() const {
        ::chmod(root.writeFile("store/ca-bundle.pem", "shared CA bundle\n").c_str(), 0444);
        boost::filesystem::remove(chainFile);
        boost::filesystem::create_symlink("../store/ca-bundle.pem", chainFile);
    }
    std::vector<std::string> files() const { return folderEntries(root.file("live")); }
    // The written set is one the server serves: a client that trusts anchor
    // alone verifies it, and gets sent certificates.
    void expectServed(const std::string& row, const TestCertificate& anchor, int sent) const {
        const auto served = serveFiles(certFile, keyFile, chainFile, anchor.certificatePem());
        EXPECT_EQ(served.failure, "") << row;
        EXPECT_EQ(served.certificatesSent, sent) << row;
    }
    // After a PEM import of the leaf that succeeded: the public files hold
    // these certificates (no chain file for none), the key file the leaf's
    // key, each with its mode; nothing was logged, and the server serves the set.
    void expectImported(const std::string& row, const std::string& expectedCert,
                        const std::string& expectedChain) const {
        EXPECT_EQ(content("cert.pem"), expectedCert) << row;
        EXPECT_EQ(content("key.pem"), leaf.keyPem()) << row;
        EXPECT_EQ(fileMode(certFile), 0644u) << row;
        EXPECT_EQ(fileMode(keyFile), 0600u) << row;
        if (expectedChain.empty()) {
            EXPECT_EQ(files(), (std::vector<std::string>{"cert.pem", "key.pem"})) << row;
        } else {
            EXPECT_EQ(content("chain.pem"), expectedChain) << row;
            EXPECT_EQ(fileMode(chainFile), 0644u) << row;
        }
        EXPECT_TRUE(logs.events().empty()) << row << "\n" << logs.dump();
        // The leaf alone verifies only for a client that trusts its issuer.
        const auto sent = static_cast<int>(pemBlocks(expectedCert + expectedChain).size());
        expectServed(row, sent > 1 ? authority : intermediate, sent);
    }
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
    // What the server refuses at the machine's default security level.
    const TestCertificate weakIntermediate =
        authority.issueAuthority("Quenmark Test SHA-1 Intermediate", TestCertificate::Digest::Sha1);
    const TestCertificate leafOfWeakIntermediate = weakIntermediate.issue({"weak.example", {"weak.example"}});
    const std::string certFile = root.file("live/cert.pem");
    const std::string keyFile = root.file("live/key.pem");
    const std::string chainFile = root.file("live/chain.pem");
    std::string commonName = "unchanged";
    unsigned long err = 0;
    std::string errText;
};

TEST_F(CertManagerImportTest, PemUploadWritesItsCertificatesAndKey) {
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
    expectServed("PEM upload", authority, 3);
}

// The certificate and chain files are readable by all: a private key that an
// upload carries beside its certificates (a combined PEM file) never reaches
// them, in whatever form or place it stands. The key file keeps the key text.
// A trusted certificate is a certificate, written as a plain one, which the
// server reads wherever it stands; a chain of white space only, such as an
// empty form field, is no chain.
TEST_F(CertManagerImportTest, PublicFilesGetTheUploadedCertificatesAloneAsPlainBlocks) {
    const EvpPkeyPtr leafKey = readPrivateKey(leaf.keyPem());
    const BioPtr traditional(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey_traditional(traditional.get(), leafKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    const BioPtr encrypted(BIO_new(BIO_s_mem()));
    PEM_write_bio_PKCS8PrivateKey(encrypted.get(), leafKey.get(), EVP_aes_128_cbc(), "secret", 6, nullptr, nullptr);
    const std::string leafPem = leaf.certificatePem();
    const std::string intermediatePem = intermediate.certificatePem();
    const std::string authorityPem = authority.certificatePem();
    struct Row {
        const char* name;
        std::string cert;
        std::string chain;
        std::string expectedChain;  // empty: no chain file
        std::string expectedCert;
    };
    const Row rows[] = {
        {"key after the certificate", leafPem + leaf.keyPem(), "", "", leafPem},
        {"key before the certificate, with text around",
         "subject=import.example\n" + leaf.keyPem() + "text\n" + leafPem + "more text\n", "", "", leafPem},
        {"traditional key after the certificate", leafPem + bioText(traditional.get()), "", "", leafPem},
        {"key in the chain", leafPem, intermediatePem + leaf.keyPem() + authorityPem, intermediatePem + authorityPem,
         leafPem},
        {"encrypted key in the chain", leafPem, bioText(encrypted.get()) + intermediatePem, intermediatePem, leafPem},
        {"key in both", leafPem + leaf.keyPem(), intermediatePem + bioText(traditional.get()), intermediatePem,
         leafPem},
        {"chain of a plain and a trusted certificate", leafPem, intermediatePem + trustedCertificatePem(authorityPem),
         intermediatePem + authorityPem, leafPem},
        {"chain of trusted certificates only", leafPem,
         trustedCertificatePem(intermediatePem) + trustedCertificatePem(authorityPem), intermediatePem + authorityPem,
         leafPem},
        {"trusted certificate text", trustedCertificatePem(leafPem), intermediatePem, intermediatePem, leafPem},
        {"full chain as the certificate, chain of white space only", leafPem + intermediatePem, "\r\n \t\n", "",
         leafPem + intermediatePem},
        {"full chain as the certificate, chain of only a byte-order mark", leafPem + intermediatePem, kBom, "",
         leafPem + intermediatePem},
    };
    for (const auto& row : rows) {
        freshSet();
        logs.clear();
        ASSERT_TRUE(importPem(row.cert, leaf.keyPem(), row.chain)) << row.name << ": " << errText;
        expectImported(row.name, row.expectedCert, row.expectedChain);
    }
}

TEST_F(CertManagerImportTest, PemUploadWithoutChainRemovesTheOldChain) {
    writeOldFiles();
    ASSERT_TRUE(CertManager::checkPEMAndWritePEM(leaf.certificatePem().data(), leaf.certificatePem().size(),
                                                 leaf.keyPem().data(), leaf.keyPem().size(), nullptr, 0, certFile,
                                                 keyFile, chainFile, commonName, err, errText, kPrefix));
    EXPECT_EQ(files(), (std::vector<std::string>{"cert.pem", "key.pem"}));
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

// Two names of one file that does not exist yet, through a folder bound at a
// second path: writing the chain over the key would leave no key.
TEST_F(CertManagerImportTest, KeyAndChainThatAreOneNewFileThroughABindMountAreRefused) {
    freshSet();
    boost::filesystem::create_directories(root.file("conf"));
    boost::filesystem::create_directories(root.file("alias"));
    const std::string key = root.file("conf/key.pem");
    const std::string chain = root.file("alias/key.pem");
    const std::string before = state(true) + treeState(root.file("conf"), true);
    const std::string outcome = runInChild([&] {
        if (const auto unavailable = bindInPrivateMounts(root.file("conf"), root.file("alias"))) {
            return "skip: " + *unavailable;
        }
        logs.clear();
        const bool imported =
            importPemTo(leaf.certificatePem(), leaf.keyPem(), intermediate.certificatePem(), key, chain);
        return outcomeText(imported, err, errText, logLines(logs)) + state(true) + treeState(root.file("conf"), true);
    });
    if (outcome.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << outcome.substr(6);
    }
    const std::string text = "The private key file '" + key + "' and the chain file '" + chain + "' are one file!";
    EXPECT_EQ(outcome, pemFailure(EINVAL, text, text) + before);
}

TEST_F(CertManagerImportTest, PemUploadThatFailsItsChecksWritesNothing) {
    const auto other = TestCertificate::selfSigned();
    const auto rsa = TestCertificate::selfSigned({"rsa.example", {}, {}, -1, 30, TestCertificate::KeyType::Rsa2048});
    const auto smallRsa = intermediate.issue({"small.example", {}, {}, -1, 30, TestCertificate::KeyType::Rsa1024});
    TestCertificate::Options sha1Signed{"sha1.example"};
    sha1Signed.digest = TestCertificate::Digest::Sha1;
    const auto sha1Leaf = intermediate.issue(sha1Signed);
    const EvpPkeyPtr key = readPrivateKey(leaf.keyPem());
    const BioPtr encrypted(BIO_new(BIO_s_mem()));
    PEM_write_bio_PKCS8PrivateKey(encrypted.get(), key.get(), EVP_aes_128_cbc(), "secret", 6, nullptr, nullptr);
    struct Row {
        const char* name;
        std::string cert;
        std::string key;
        std::string chain;
        std::string text;
        // The OpenSSL reason that err carries; 0: not checked.
        int reason = 0;
    };
    const std::string unserved = "The server cannot serve the uploaded certificate set: ";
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
        {"broken block between two certificates of the certificate text",
         leaf.certificatePem() + kBrokenKeyBlock + intermediate.certificatePem(), leaf.keyPem(), "",
         "In memory check of uploaded certificate failed!"},
        {"broken block between two certificates of the chain", leaf.certificatePem(), leaf.keyPem(),
         intermediate.certificatePem() + kBrokenKeyBlock + authority.certificatePem(),
         "In memory check of uploaded chain failed!"},
        {"certificate block of the chain that does not parse", leaf.certificatePem(), leaf.keyPem(),
         intermediate.certificatePem() + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
             authority.certificatePem(),
         "In memory check of uploaded chain failed!"},
        {"chain cut in half", leaf.certificatePem(), leaf.keyPem(),
         (intermediate.certificatePem() + authority.certificatePem())
             .substr(0, intermediate.certificatePem().size() * 3 / 2),
         "In memory check of uploaded chain failed!"},
        {"RSA-1024 pair", smallRsa.certificatePem(), smallRsa.keyPem(), intermediate.certificatePem(),
         unserved + "ee key too small!", SSL_R_EE_KEY_TOO_SMALL},
        {"certificate signed with SHA-1", sha1Leaf.certificatePem(), sha1Leaf.keyPem(), intermediate.certificatePem(),
         unserved + "ca md too weak!", SSL_R_CA_MD_TOO_WEAK},
        {"intermediate of the chain signed with SHA-1", leafOfWeakIntermediate.certificatePem(),
         leafOfWeakIntermediate.keyPem(), weakIntermediate.certificatePem(), unserved + "ca md too weak!",
         SSL_R_CA_MD_TOO_WEAK},
        {"intermediate signed with SHA-1 in the certificate text",
         leafOfWeakIntermediate.certificatePem() + weakIntermediate.certificatePem(), leafOfWeakIntermediate.keyPem(),
         "", unserved + "ca md too weak!", SSL_R_CA_MD_TOO_WEAK},
    };
    for (const auto& row : rows) {
        freshSet();
        const std::string before = state(true);
        logs.clear();
        err = 0;
        EXPECT_FALSE(importPem(row.cert, row.key, row.chain)) << row.name;
        EXPECT_EQ(errText, row.text) << row.name;
        if (row.reason != 0) {
            EXPECT_EQ(ERR_GET_REASON(err), row.reason) << row.name;
        }
        EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, kPrefix + row.text), 1u) << row.name << "\n" << logs.dump();
        EXPECT_EQ(state(true), before) << row.name;
        expectOldFiles(row.name);
    }
}

// Every file is replaced or none: a file that cannot be written puts back those written before it.
TEST_F(CertManagerImportTest, PemUploadThatCannotBeWrittenLeavesTheOldFiles) {
    struct Row {
        const char* name;
        std::string key;
        std::string chain;
        std::string logLine;
        std::string errText;
    };
    const std::string keyInMissingFolder = root.file("live/keys/key.pem");
    const std::string chainInMissingFolder = root.file("live/chains/chain.pem");
    const Row rows[] = {
        {"key folder missing", keyInMissingFolder, chainFile, "Cannot open private key file for writing: ",
         "cannot open private key file for writing: " + keyInMissingFolder},
        {"chain folder missing", keyFile, chainInMissingFolder,
         "Cannot open chain file for writing: ", "cannot open chain file for writing: " + chainInMissingFolder},
    };
    for (const auto& row : rows) {
        boost::filesystem::remove_all(root.file("live"));
        writeOldFiles();
        logs.clear();
        EXPECT_FALSE(
            importPemTo(leaf.certificatePem(), leaf.keyPem(), intermediate.certificatePem(), row.key, row.chain))
            << row.name;
        EXPECT_EQ(err, static_cast<unsigned long>(ENOENT)) << row.name;
        EXPECT_EQ(errText, row.errText) << row.name;
        EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, kPrefix + row.logLine), 1u) << row.name << "\n" << logs.dump();
        EXPECT_EQ(logs.events().size(), 1u) << row.name << "\n" << logs.dump();
        expectOldFiles(row.name);
    }
}

// A failed import puts back exactly what stood at the key's path: a file with
// its mode, a link that stays a link, and nothing where nothing stood, also
// behind a link. The chain, replaced last, belongs to another user in a shared folder.
TEST_F(CertManagerImportTest, FailedImportPutsBackExactlyWhatStood) {
    const std::string sharedChain = root.file("live/shared/chain.pem");
    const CaseConditions unprivileged{true};
    struct Row {
        const char* name;
        std::function<void()> placeKey;
    };
    const Row rows[] = {
        {"file with a mode of its own",
         [&] {
             root.writeFile("live/key.pem", "old key\n");
             ::chmod(keyFile.c_str(), 0640);
         }},
        {"link to a file",
         [&] {
             root.writeFile("store/key.pem", "old key\n");
             ::symlink("../store/key.pem", keyFile.c_str());
         }},
        {"link to nothing", [&] { ::symlink("../store/key.pem", keyFile.c_str()); }},
        {"nothing", [] {}},
    };
    SkippedRows skipped;
    for (const auto& row : rows) {
        boost::filesystem::remove_all(root.file("live"));
        boost::filesystem::remove_all(root.file("store"));
        root.writeFile("live/cert.pem", "old certificate\n");
        boost::filesystem::create_directories(root.file("store"));
        row.placeKey();
        const auto user = skipped.userFor(unprivileged, root.path(), row.name);
        if (!user) {
            continue;
        }
        sharedFolderFile(root, "live/shared/chain.pem", "old chain\n");
        const std::string before = state();
        EXPECT_EQ(runImport(unprivileged, *user,
                            [&] {
                                return importPemTo(leaf.certificatePem(), leaf.keyPem(), intermediate.certificatePem(),
                                                   keyFile, sharedChain);
                            }),
                  pemFailure(EPERM, "cannot replace the chain file: " + sharedChain,
                             "Cannot replace the chain file: " + sharedChain))
            << row.name;
        EXPECT_EQ(state(), before) << row.name;
    }
    if (!skipped.text().empty()) {
        GTEST_SKIP() << "rows not run:" << skipped.text();
    }
}

// An import that cannot replace every file replaces none: each stays the very
// file it was. What stands at the chain's path counts also when no chain is
// given, since the import then removes it.
TEST_F(CertManagerImportTest, ImportThatFailsLeavesEveryFileAsItStood) {
    const std::string oversized(CertManager::kMaxFileBytes + 1, 'x');
    const std::string chain = intermediate.certificatePem();
    const std::string closedChain = root.file("live/closed/chain.pem");
    const auto readFailure = [](const std::string& kind, const std::string& path, int error) {
        return pemFailure(error, "cannot read the existing " + kind + " file to be replaced: " + path,
                          "Cannot read the existing " + kind + " file to be replaced: " + path);
    };
    const auto closeChainFolder = [&] {
        root.writeFile("live/closed/chain.pem", "old chain\n");
        ::chmod(root.file("live/closed").c_str(), 0555);
    };
    const auto namedTwice = [](const std::string& first, const std::string& firstPath, const std::string& second,
                               const std::string& secondPath) {
        const std::string text =
            "The " + first + " file '" + firstPath + "' and the " + second + " file '" + secondPath + "' are one file!";
        return pemFailure(EINVAL, text, text);
    };
    const std::string linkToCert = root.file("live/link-to-cert");
    const std::string hardLinkToKey = root.file("live/hard-link-to-key");
    const std::string sharedKey = root.file("live/shared/key.pem");
    struct Row {
        std::string name;
        CaseConditions conditions;
        std::function<void()> place;
        std::string chain;  // empty: none given
        std::string keyPath;
        std::string chainPath;
        std::string outcome;
        // Replaced one file and put it back: the same content, but not the same file.
        bool putBack = false;
    };
    const Row rows[] = {
        {"empty folder at the chain's path, no chain",
         {},
         [&] {
             boost::filesystem::remove(chainFile);
             boost::filesystem::create_directory(chainFile);
         },
         "",
         keyFile,
         chainFile,
         readFailure("chain", chainFile, EISDIR)},
        {"folder with a file at the chain's path, no chain",
         {},
         [&] {
             boost::filesystem::remove(chainFile);
             root.writeFile("live/chain.pem/inside", "x");
         },
         "",
         keyFile,
         chainFile,
         readFailure("chain", chainFile, EISDIR)},
        {"FIFO at the chain's path, no chain",
         {},
         [&] {
             boost::filesystem::remove(chainFile);
             ::mkfifo(chainFile.c_str(), 0644);
         },
         "",
         keyFile,
         chainFile,
         readFailure("chain", chainFile, EINVAL)},
        {"key path is the certificate's",
         {},
         [] {},
         chain,
         certFile,
         chainFile,
         namedTwice("certificate", certFile, "private key", certFile)},
        {"chain path is the certificate's",
         {},
         [] {},
         chain,
         keyFile,
         certFile,
         namedTwice("certificate", certFile, "chain", certFile)},
        {"chain path is a link to the certificate, no chain",
         {},
         [&] { ::symlink("cert.pem", linkToCert.c_str()); },
         "",
         keyFile,
         linkToCert,
         namedTwice("certificate", certFile, "chain", linkToCert)},
        {"chain path is a hard link to the key",
         {},
         [&] { ::link(keyFile.c_str(), hardLinkToKey.c_str()); },
         chain,
         keyFile,
         hardLinkToKey,
         namedTwice("private key", keyFile, "chain", hardLinkToKey)},
        {"key path is the chain's, spelled another way",
         {},
         [] {},
         chain,
         root.file("live/../live/chain.pem"),
         chainFile,
         namedTwice("private key", root.file("live/../live/chain.pem"), "chain", chainFile)},
        {"old certificate over 2 MiB",
         {},
         [&] { root.writeFile("live/cert.pem", oversized); },
         chain,
         keyFile,
         chainFile,
         readFailure("certificate", certFile, EFBIG)},
        {"old chain over 2 MiB, no chain",
         {},
         [&] { root.writeFile("live/chain.pem", oversized); },
         "",
         keyFile,
         chainFile,
         readFailure("chain", chainFile, EFBIG)},
        {"file-size limit below the new certificate",
         {false, 64},
         [] {},
         chain,
         keyFile,
         chainFile,
         pemFailure(EFBIG, "write failed of cert file " + certFile, "write failed of cert file " + certFile)},
        {"old key closed to the caller",
         {true},
         [&] { ::chmod(keyFile.c_str(), 0); },
         chain,
         keyFile,
         chainFile,
         readFailure("private key", keyFile, EACCES)},
        {"read-only folder",
         {true},
         [&] { ::chmod(root.file("live").c_str(), 0555); },
         chain,
         keyFile,
         chainFile,
         pemFailure(EACCES, "cannot open certificate file for writing: " + certFile,
                    "Cannot open certificate file for writing: " + certFile)},
        {"chain in a read-only folder",
         {true},
         closeChainFolder,
         chain,
         keyFile,
         closedChain,
         pemFailure(EACCES, "cannot open chain file for writing: " + closedChain,
                    "Cannot open chain file for writing: " + closedChain)},
        {"chain in a read-only folder, no chain",
         {true},
         closeChainFolder,
         "",
         keyFile,
         closedChain,
         pemFailure(EACCES, "cannot remove the old chain file: " + closedChain,
                    "Cannot remove the old chain file: " + closedChain)},
        {"chain path a link elsewhere, no chain, key of another user in a shared folder",
         {true},
         [&] {
             linkChainElsewhere();
             sharedFolderFile(root, "live/shared/key.pem", "old key\n");
         },
         "",
         sharedKey,
         chainFile,
         pemFailure(EPERM, "cannot replace the private key file: " + sharedKey,
                    "Cannot replace the private key file: " + sharedKey),
         true},
    };
    SkippedRows skipped;
    for (const auto& row : rows) {
        const auto user = prepareRow(skipped, row.conditions, row.name, row.place);
        if (!user) {
            continue;
        }
        const std::string before = state(!row.putBack);
        EXPECT_EQ(runImport(row.conditions, *user,
                            [&] {
                                return importPemTo(leaf.certificatePem(), leaf.keyPem(), row.chain, row.keyPath,
                                                   row.chainPath);
                            }),
                  row.outcome)
            << row.name;
        EXPECT_EQ(state(!row.putBack), before) << row.name;
    }
    if (!skipped.text().empty()) {
        GTEST_SKIP() << "rows not run:" << skipped.text();
    }
}

// The next start reads no certificate, key or chain file over 2 MiB, so no
// import writes one; up to 2 MiB (a byte-order mark not counted) it does.
TEST_F(CertManagerImportTest, PemUploadOverTwoMebibytesIsRefused) {
    const std::size_t limit = CertManager::kMaxFileBytes;
    const auto padded = [](const std::string& pem, std::size_t size) {
        return pem + std::string(size - pem.size(), '\n');
    };
    const std::string chain = intermediate.certificatePem();
    struct Row {
        const char* name;
        std::string cert;
        std::string key;
        std::string chain;
        std::string refusal;  // empty: imported
    };
    const Row rows[] = {
        {"certificate over 2 MiB", padded(leaf.certificatePem(), limit + 1), leaf.keyPem(), chain,
         "The uploaded certificate is larger than 2 MB!"},
        {"key over 2 MiB", leaf.certificatePem(), padded(leaf.keyPem(), limit + 1), chain,
         "The uploaded private key is larger than 2 MB!"},
        {"chain over 2 MiB", leaf.certificatePem(), leaf.keyPem(), padded(chain, limit + 1),
         "The uploaded chain is larger than 2 MB!"},
        {"each exactly 2 MiB after a byte-order mark", kBom + padded(leaf.certificatePem(), limit),
         kBom + padded(leaf.keyPem(), limit), kBom + padded(chain, limit), ""},
    };
    for (const auto& row : rows) {
        freshSet();
        const std::string before = state(true);
        logs.clear();
        err = 0;
        errText.clear();
        const bool imported = importPem(row.cert, row.key, row.chain);
        if (!row.refusal.empty()) {
            EXPECT_EQ(outcomeText(imported, err, errText, logLines(logs)), pemFailure(EFBIG, row.refusal, row.refusal))
                << row.name;
            EXPECT_EQ(state(true), before) << row.name;
            continue;
        }
        EXPECT_TRUE(imported) << row.name << ": " << errText;
        EXPECT_EQ(boost::filesystem::file_size(keyFile), limit) << row.name;
        // The certificates are written again as PEM, without what stood around them.
        EXPECT_EQ(content("cert.pem"), leaf.certificatePem()) << row.name;
        EXPECT_EQ(content("chain.pem"), chain) << row.name;
        // What the next start checks.
        EXPECT_TRUE(
            CertManager::checkCertificateFile(certFile, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ""))
            << row.name;
        EXPECT_TRUE(CertManager::checkKeyFile(keyFile, nullptr, "")) << row.name;
    }
}

// A folder that may be written but not read cannot be synced after the files
// are in place: that is a warning, not a failed import.
TEST_F(CertManagerImportTest, FolderThatCannotBeSyncedOnlyWarns) {
    const CaseConditions unprivileged{true};
    const std::string warning = "WARN " + std::string(kPrefix) + "Could not sync folder '" + root.file("live") +
                                "' to disk after replacing files in it: Permission denied";
    const std::string chain = intermediate.certificatePem();
    struct Row {
        const char* name;
        std::string chain;
        std::vector<std::string> files;
    };
    const Row rows[] = {
        {"with chain", chain, {"cert.pem", "chain.pem", "key.pem"}},
        {"without chain", "", {"cert.pem", "key.pem"}},
    };
    SkippedRows skipped;
    for (const auto& row : rows) {
        freshSet();
        const auto user = skipped.userFor(unprivileged, root.path(), row.name);
        if (!user) {
            continue;
        }
        ::chmod(root.file("live").c_str(), 0333);
        EXPECT_EQ(
            runImport(unprivileged, *user, [&] { return importPem(leaf.certificatePem(), leaf.keyPem(), row.chain); }),
            outcomeText(true, 0, "", {warning}))
            << row.name;
        EXPECT_EQ(files(), row.files) << row.name;
        EXPECT_EQ(content("cert.pem"), leaf.certificatePem()) << row.name;
        EXPECT_EQ(content("key.pem"), leaf.keyPem()) << row.name;
        EXPECT_EQ(fileMode(keyFile), 0600u) << row.name;
    }
    if (!skipped.text().empty()) {
        GTEST_SKIP() << "rows not run:" << skipped.text();
    }
}

// What stands at a target and cannot be read (or is no regular file, such as
// a FIFO, which would never end) stops the import before anything is replaced.
TEST_F(CertManagerImportTest, ImportOverWhatCannotBeReadReplacesNothing) {
    struct Row {
        const char* name;
        std::string path;
        std::function<void(const std::string&)> place;
        int error;
        std::string text;
    };
    const Row rows[] = {
        {"folder at the key's path", keyFile,
         [](const std::string& path) { boost::filesystem::create_directory(path); }, EISDIR,
         "existing private key file"},
        {"FIFO at the key's path", keyFile, [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }, EINVAL,
         "existing private key file"},
        {"link loop at the key's path", keyFile, [](const std::string& path) { ::symlink(path.c_str(), path.c_str()); },
         ELOOP, "existing private key file"},
        {"link to a folder at the chain's path", chainFile,
         [&](const std::string& path) { ::symlink(root.path().c_str(), path.c_str()); }, EISDIR, "existing chain file"},
        {"file closed to the caller at the key's path", keyFile,
         [](const std::string& path) {
             std::ofstream(path) << "old key\n";
             ::chmod(path.c_str(), 0);
         },
         EACCES, "existing private key file"},
    };
    for (const auto& row : rows) {
        boost::filesystem::remove_all(root.file("live"));
        writeOldFiles();
        boost::filesystem::remove(row.path);
        row.place(row.path);
        if (row.error == EACCES && std::ifstream(row.path)) {
            continue;  // the caller reads every file (root)
        }
        const std::string before = state();
        logs.clear();
        bool imported = true;
        EXPECT_TRUE(finishesWithoutFifoWriter(row.path, [&] {
            imported = importPem(leaf.certificatePem(), leaf.keyPem(), intermediate.certificatePem());
        })) << row.name;
        EXPECT_FALSE(imported) << row.name;
        EXPECT_EQ(err, static_cast<unsigned long>(row.error)) << row.name;
        EXPECT_EQ(errText, "cannot read the " + row.text + " to be replaced: " + row.path) << row.name;
        EXPECT_EQ(
            logs.count(ERROR_LOG_LEVEL, kPrefix + ("Cannot read the " + row.text) + " to be replaced: " + row.path), 1u)
            << row.name << "\n"
            << logs.dump();
        EXPECT_EQ(state(), before) << row.name;
    }
}

// A step of putting back that fails is logged and named in the result.
TEST_F(CertManagerImportTest, PutBackThatFailsIsLoggedAndReported) {
    freshSet();
    // The old certificate is too large to be written again under the limit.
    root.writeFile("live/cert.pem", std::string(64 * 1024, 'c'));
    const CaseConditions conditions{true, 16 * 1024};
    SkippedRows skipped;
    const auto user = skipped.userFor(conditions, root.path(), "unprivileged");
    if (!user) {
        GTEST_SKIP() << skipped.text();
    }
    // The key cannot be replaced: it belongs to another user in a shared folder.
    const std::string sharedKey = sharedFolderFile(root, "live/shared/key.pem", "old key\n");
    const std::string reason = "File too large";
    EXPECT_EQ(runImport(conditions, *user,
                        [&] {
                            return importPemTo(leaf.certificatePem(), leaf.keyPem(), intermediate.certificatePem(),
                                               sharedKey, chainFile);
                        }),
              outcomeText(false, EPERM,
                          "cannot replace the private key file: " + sharedKey + "; could not put back '" + certFile +
                              "': " + reason,
                          {"ERROR " + std::string(kPrefix) + "Could not put back '" + certFile +
                               "' after the failed import: " + reason,
                           "ERROR " + std::string(kPrefix) + "Cannot replace the private key file: " + sharedKey}));
    // The certificate stays the new one; the key and the chain after it were never replaced.
    EXPECT_EQ(content("cert.pem"), leaf.certificatePem());
    EXPECT_EQ(root.readFile("live/shared/key.pem"), "old key\n");
    EXPECT_EQ(content("chain.pem"), "old chain\n");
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
    // An archive of the leaf whose further certificates, copies of one large
    // certificate, take less room than the next start reads, but more as PEM.
    std::string archiveWithLargeChain() const {
        const X509Ptr certificate = readCertificate(leaf.certificatePem());
        const EvpPkeyPtr key = readPrivateKey(leaf.keyPem());
        // The intermediate, made large by a long comment and signed again.
        const X509Ptr large = readCertificate(intermediate.certificatePem());
        const X509ExtensionPtr comment(
            X509V3_EXT_nconf_nid(nullptr, nullptr, NID_netscape_comment, std::string(48 * 1024, 'x').c_str()));
        X509_add_ext(large.get(), comment.get(), -1);
        X509_sign(large.get(), readPrivateKey(intermediate.keyPem()).get(), EVP_sha256());
        const std::size_t copies = CertManager::kMaxFileBytes / certificatePem(large.get()).size() + 1;
        const X509StackPtr authorities(sk_X509_new_null());
        for (std::size_t i = 0; i < copies; ++i) {
            sk_X509_push(authorities.get(), X509_dup(large.get()));
        }
        // Nothing encrypted, so that the copies stay small.
        return archiveBytes(
            PKCS12_create("secret", nullptr, key.get(), certificate.get(), authorities.get(), -1, -1, 0, 1, 0));
    }
    // An archive of subject and its key, with further certificates, protected with "secret".
    static std::string archiveOf(const TestCertificate& subject, const std::vector<std::string>& further) {
        const X509StackPtr authorities(sk_X509_new_null());
        for (const auto& pem : further) {
            sk_X509_push(authorities.get(), readCertificate(pem).release());
        }
        return archiveBytes(PKCS12_create("secret", nullptr, readPrivateKey(subject.keyPem()).get(),
                                          readCertificate(subject.certificatePem()).get(), authorities.get(), 0, 0, 0,
                                          0, 0));
    }
    // The DER form of an archive, which this takes over; empty without one.
    static std::string archiveBytes(PKCS12* made) {
        const Pkcs12Ptr archive(made);
        unsigned char* der = nullptr;
        const int length = archive ? i2d_PKCS12(archive.get(), &der) : 0;
        const std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(std::max(length, 0)));
        OPENSSL_free(der);
        return bytes;
    }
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
        expectServed(row.name, row.hasChain ? authority : intermediate, row.hasChain ? 3 : 1);
    }
}

TEST_F(CertManagerArchiveTest, ArchivesThatCannotBeImportedWriteNothing) {
    const std::string current = archive(withKey(""));
    const std::string legacy = archive(withKey("-legacy"));
    const std::string noKey = archive("-nokeys");
    const std::string noCertificate = (runCommand("openssl pkcs12 -export -nocerts -passout pass:secret -out " +
                                                  root.file("in/key.p12") + " -inkey " + root.file("in/key.pem")),
                                       root.readFile("in/key.p12").value_or(""));
    const auto smallRsa = intermediate.issue({"small.example", {}, {}, -1, 30, TestCertificate::KeyType::Rsa1024});
    const std::string unserved = "The server cannot serve the certificate set of the archive: ";
    struct Row {
        const char* name;
        std::string archive;
        const char* password;
        std::string errText;
        // The OpenSSL reason that err carries, and that the ERROR line gives; 0: none of them.
        int reason = 0;
    };
    const Row rows[] = {
        {"wrong password", current, "wrong", "wrong password"},
        {"wrong password, legacy", legacy, "wrong", "wrong password"},
        {"no key", noKey, "secret", "Certificate could not be loaded."},
        {"no certificate", noCertificate, "secret", "Certificate could not be loaded."},
        {"RSA-1024 pair", archiveOf(smallRsa, {intermediate.certificatePem()}), "secret",
         unserved + "ee key too small!", SSL_R_EE_KEY_TOO_SMALL},
        {"intermediate signed with SHA-1", archiveOf(leafOfWeakIntermediate, {weakIntermediate.certificatePem()}),
         "secret", unserved + "ca md too weak!", SSL_R_CA_MD_TOO_WEAK},
    };
    for (const auto& row : rows) {
        freshSet();
        const std::string before = state(true);
        logs.clear();
        err = 0;
        EXPECT_FALSE(importArchive(row.archive, row.password)) << row.name;
        EXPECT_EQ(errText, row.errText) << row.name;
        if (row.reason != 0) {
            EXPECT_EQ(ERR_GET_REASON(err), row.reason) << row.name;
            EXPECT_EQ(logLines(logs), std::vector<std::string>{"ERROR " + std::string(kPrefix) + row.errText})
                << row.name;
        } else {
            EXPECT_TRUE(logs.events().empty()) << row.name << "\n" << logs.dump();
        }
        EXPECT_EQ(state(true), before) << row.name;
        expectOldFiles(row.name);
    }
    logs.clear();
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
    const std::string file = archive(withKey("-certfile " + root.file("in/cas.pem")));
    const std::string chainInMissingFolder = root.file("live/chains/chain.pem");
    struct Row {
        const char* name;
        std::string chain;
        bool fifoAtKey;
        int error;
        std::string errText;
    };
    const Row rows[] = {
        {"chain folder missing", chainInMissingFolder, false, ENOENT,
         "Could not open chain file '" + chainInMissingFolder + "' for writing !"},
        {"FIFO at the key's path", chainFile, true, EINVAL,
         "Could not read the existing private key file '" + keyFile + "' to be replaced !"},
    };
    for (const auto& row : rows) {
        boost::filesystem::remove_all(root.file("live"));
        writeOldFiles();
        if (row.fifoAtKey) {
            boost::filesystem::remove(keyFile);
            ::mkfifo(keyFile.c_str(), 0600);
        }
        const std::string before = state();
        bool imported = true;
        EXPECT_TRUE(finishesWithoutFifoWriter(keyFile, [&] {
            imported = CertManager::checkPFXAndWritePEM(file.data(), file.size(), "secret", certFile, keyFile,
                                                        row.chain, commonName, err, errText, kPrefix);
        })) << row.name;
        EXPECT_FALSE(imported) << row.name;
        EXPECT_EQ(err, static_cast<unsigned long>(row.error)) << row.name;
        EXPECT_EQ(errText, row.errText) << row.name;
        EXPECT_EQ(state(), before) << row.name;
        EXPECT_EQ(commonName, "unchanged") << row.name;
    }
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

// An import without a chain takes away a chain name that is a link, as rm
// does: the file it points to (a CA bundle that other programs share, a FIFO)
// stays as it is.
TEST_F(CertManagerArchiveTest, ChainNameThatIsALinkLosesTheLinkAndNotItsFile) {
    const std::string withoutChain = archive(withKey(""));
    struct Row {
        const char* name;
        std::function<void()> place;
        std::function<bool()> import;
    };
    const auto pem = [&] { return importPem(leaf.certificatePem(), leaf.keyPem(), ""); };
    const Row rows[] = {
        {"PEM, link to a file elsewhere", [&] { linkChainElsewhere(); }, pem},
        {"PEM, link to a FIFO elsewhere",
         [&] {
             ::mkfifo(root.file("store/fifo").c_str(), 0644);
             boost::filesystem::remove(chainFile);
             boost::filesystem::create_symlink("../store/fifo", chainFile);
         },
         pem},
        {"archive, link to a file elsewhere", [&] { linkChainElsewhere(); },
         [&] { return importArchive(withoutChain, "secret"); }},
    };
    for (const auto& row : rows) {
        freshSet();
        row.place();
        const std::string before = treeState(root.file("store"), true);
        logs.clear();
        bool imported = false;
        EXPECT_TRUE(finishesWithoutFifoWriter(root.file("store/fifo"), [&] { imported = row.import(); })) << row.name;
        EXPECT_TRUE(imported) << row.name << ": " << errText;
        EXPECT_TRUE(logs.events().empty()) << row.name << "\n" << logs.dump();
        EXPECT_EQ(files(), (std::vector<std::string>{"cert.pem", "key.pem"})) << row.name;
        // An archive's certificate file begins with its text dump.
        EXPECT_NE(content("cert.pem").find(leaf.certificatePem()), std::string::npos) << row.name;
        EXPECT_EQ(treeState(root.file("store"), true), before) << row.name;
    }
}

// However an archive's import fails, every file stays as it stood, byte for
// byte and with its mode, the chain's also when the archive holds none.
TEST_F(CertManagerArchiveTest, ArchiveImportThatFailsLeavesEveryFileAsItStood) {
    const std::string withChain = archive(withKey("-certfile " + root.file("in/cas.pem")));
    const std::string withoutChain = archive(withKey(""));
    const std::size_t limit = CertManager::kMaxFileBytes;
    // Small enough to be read, but its chain would be too large for the next start.
    const std::string largeChain = archiveWithLargeChain();
    ASSERT_LE(largeChain.size(), limit);
    const std::string closedChain = root.file("live/closed/chain.pem");
    const std::string sharedKey = root.file("live/shared/key.pem");
    struct Row {
        std::string name;
        CaseConditions conditions;
        std::function<void()> place;
        std::string archive;
        std::string keyPath;
        std::string chainPath;
        int error;
        std::string errText;
        // Replaced one file and put it back: the same content, but not the same file.
        bool putBack = false;
    };
    const Row rows[] = {
        {"empty folder at the chain's path, no chain",
         {},
         [&] {
             boost::filesystem::remove(chainFile);
             boost::filesystem::create_directory(chainFile);
         },
         withoutChain,
         keyFile,
         chainFile,
         EISDIR,
         "Could not read the existing chain file '" + chainFile + "' to be replaced !"},
        {"FIFO at the chain's path, no chain",
         {},
         [&] {
             boost::filesystem::remove(chainFile);
             ::mkfifo(chainFile.c_str(), 0644);
         },
         withoutChain,
         keyFile,
         chainFile,
         EINVAL,
         "Could not read the existing chain file '" + chainFile + "' to be replaced !"},
        {"chain path is the certificate's",
         {},
         [] {},
         withChain,
         keyFile,
         certFile,
         EINVAL,
         "The certificate file '" + certFile + "' and the chain file '" + certFile + "' are one file!"},
        {"key path is a link to the chain, no chain",
         {},
         [&] { ::symlink("chain.pem", root.file("live/link-to-chain").c_str()); },
         withoutChain,
         root.file("live/link-to-chain"),
         chainFile,
         EINVAL,
         "The private key file '" + root.file("live/link-to-chain") + "' and the chain file '" + chainFile +
             "' are one file!"},
        {"archive over 2 MiB",
         {},
         [] {},
         withChain + std::string(limit + 1 - withChain.size(), '\0'),
         keyFile,
         chainFile,
         EFBIG,
         "The archive is larger than 2 MB!"},
        {"chain from the archive over 2 MiB",
         {},
         [] {},
         largeChain,
         keyFile,
         chainFile,
         EFBIG,
         "The chain file from the archive would be larger than 2 MB!"},
        {"file-size limit below the new certificate",
         {false, 64},
         [] {},
         withChain,
         keyFile,
         chainFile,
         EFBIG,
         "Could not write certificate file '" + certFile + "' !"},
        {"chain in a read-only folder, no chain",
         {true},
         [&] {
             root.writeFile("live/closed/chain.pem", "old chain\n");
             ::chmod(root.file("live/closed").c_str(), 0555);
         },
         withoutChain,
         keyFile,
         closedChain,
         EACCES,
         "Could not remove the old chain file '" + closedChain + "' !"},
        {"key of another user in a shared folder",
         {true},
         [&] { sharedFolderFile(root, "live/shared/key.pem", "old key\n"); },
         withChain,
         sharedKey,
         chainFile,
         EPERM,
         "Could not replace private key file '" + sharedKey + "' !",
         true},
        {"chain path a link elsewhere, no chain, key of another user in a shared folder",
         {true},
         [&] {
             linkChainElsewhere();
             sharedFolderFile(root, "live/shared/key.pem", "old key\n");
         },
         withoutChain,
         sharedKey,
         chainFile,
         EPERM,
         "Could not replace private key file '" + sharedKey + "' !",
         true},
    };
    SkippedRows skipped;
    for (const auto& row : rows) {
        const auto user = prepareRow(skipped, row.conditions, row.name, row.place);
        if (!user) {
            continue;
        }
        const std::string before = state(!row.putBack);
        EXPECT_EQ(runImport(row.conditions, *user,
                            [&] {
                                return CertManager::checkPFXAndWritePEM(row.archive.data(), row.archive.size(),
                                                                        "secret", certFile, row.keyPath, row.chainPath,
                                                                        commonName, err, errText, kPrefix);
                            }),
                  outcomeText(false, static_cast<unsigned long>(row.error), row.errText, {}))
            << row.name;
        EXPECT_EQ(state(!row.putBack), before) << row.name;
    }
    if (!skipped.text().empty()) {
        GTEST_SKIP() << "rows not run:" << skipped.text();
    }
}

}  // namespace
