#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/filesystem.hpp>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/openssl/CertManager.hpp"
#include "tests/common/openssl/FileCase.hpp"
#include "tests/support/Fifo.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/OpenSslText.hpp"
#include "tests/support/ServedSet.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestCertificate.hpp"

namespace {

using log4cplus::ERROR_LOG_LEVEL;
using log4cplus::WARN_LOG_LEVEL;
using quenmark::certificate::CertManager;
using quenmark::test::CaseConditions;
using quenmark::test::fileMode;
using quenmark::test::finishesWithoutFifoWriter;
using quenmark::test::folderEntries;
using quenmark::test::LogCaptureFixture;
using quenmark::test::logLines;
using quenmark::test::outcomeText;
using quenmark::test::runCase;
using quenmark::test::serveFiles;
using quenmark::test::sharedFolderFile;
using quenmark::test::SkippedRows;
using quenmark::test::TempRoot;
using quenmark::test::TestCertificate;
using quenmark::test::treeState;
using quenmark::test::trustedCertificatePem;
using quenmark::test::UnprivilegedUser;

constexpr const char* kPrefix = "[cid:3]  ";
// A PEM block whose body is no base64.
constexpr const char* kBrokenKeyBlock = "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n";

// A log line as logLines gives it.
std::string logged(const char* level, const std::string& message) {
    return std::string(level) + " " + kPrefix + message;
}

std::string copyFailure(const std::string& reason, const std::string& source, const std::string& target) {
    return "boost::filesystem::copy_file failed with error message: " + reason + " for file '" + source +
           "' and file '" + target + "' !";
}

std::string removeFailure(const std::string& reason, const std::string& file) {
    return "boost::filesystem::remove failed with error message: " + reason + " for file " + file;
}

std::string unserved(const std::string& certBackup, const std::string& reason) {
    return "The server cannot serve the backup set of cert file '" + certBackup + "': " + reason +
           ", aborting restore!";
}

// A live set and its backup names, all in one folder of a temporary root.
class CertManagerBackupTest : public LogCaptureFixture {
protected:
    void writeLiveSet(bool withChain) {
        root.writeFile("set/cert.pem", current.certificatePem());
        root.writeFile("set/key.pem", current.keyPem());
        ::chmod(key.c_str(), 0644);
        if (withChain) {
            root.writeFile("set/chain.pem", liveChainPem);
        }
    }

    bool backup() const {
        return CertManager::backupCertificate(cert, key, chain, certBackup, keyBackup, chainBackup, kPrefix);
    }
    bool restore() const {
        return CertManager::restoreCertificate(cert, key, chain, certBackup, keyBackup, chainBackup, kPrefix);
    }
    // A backup set and a newer live set beside it.
    void backupAndNewerSet() const {
        boost::filesystem::remove_all(root.file("set"));
        root.writeFile("set/cert.bak", current.certificatePem());
        root.writeFile("set/key.bak", current.keyPem());
        root.writeFile("set/chain.bak", backupChainPem);
        root.writeFile("set/cert.pem", newer.certificatePem());
        root.writeFile("set/key.pem", newer.keyPem());
        root.writeFile("set/chain.pem", "newer chain\n");
    }
    // Runs call in a child under conditions; its outcome as one text.
    std::string runOutcome(const CaseConditions& conditions, const UnprivilegedUser& user,
                           const std::function<bool()>& call) {
        return runCase(conditions, user, [&] {
            logs.clear();
            const bool done = call();
            return outcomeText(done, 0, "", logLines(logs));
        });
    }
    // Runs a restore to these live files in a child under conditions; its outcome as one text.
    std::string runRestore(const CaseConditions& conditions, const UnprivilegedUser& user, const std::string& liveKey,
                           const std::string& liveChain) {
        return runOutcome(conditions, user, [&] {
            return CertManager::restoreCertificate(cert, liveKey, liveChain, certBackup, keyBackup, chainBackup,
                                                   kPrefix);
        });
    }
    // Runs a backup to these backup files in a child under conditions; its outcome as one text.
    std::string runBackup(const CaseConditions& conditions, const UnprivilegedUser& user, const std::string& toKey,
                          const std::string& toChain) {
        return runOutcome(conditions, user, [&] {
            return CertManager::backupCertificate(cert, key, chain, certBackup, toKey, toChain, kPrefix);
        });
    }
    // Runs each row (name, conditions, place, putBack) on a backup set and a
    // newer live set, changed by place once handed over to the row's user;
    // expects outcomeOf(row, user), a pair of what happened and what should,
    // to agree, and every file to stand as it stood.
    template <typename Row, std::size_t N, typename Outcome>
    void expectFailedRowsChangeNothing(const Row (&rows)[N], const Outcome& outcomeOf) {
        SkippedRows skipped;
        for (const auto& row : rows) {
            backupAndNewerSet();
            const auto user = skipped.userFor(row.conditions, root.path(), row.name);
            if (!user) {
                continue;
            }
            row.place();
            const std::string before = treeState(root.file("set"), !row.putBack);
            const auto [outcome, expected] = outcomeOf(row, *user);
            EXPECT_EQ(outcome, expected) << row.name;
            EXPECT_EQ(treeState(root.file("set"), !row.putBack), before) << row.name;
        }
        if (!skipped.text().empty()) {
            GTEST_SKIP() << "rows not run:" << skipped.text();
        }
    }
    // Replaces the file at name with a link to a CA bundle in a folder of its own inside the set.
    void linkChainElsewhere(const std::string& name) const {
        ::chmod(root.writeFile("set/other/ca-bundle.pem", "shared CA bundle\n").c_str(), 0444);
        boost::filesystem::remove(name);
        boost::filesystem::create_symlink("other/ca-bundle.pem", name);
    }
    // The live set is one the server serves: a client that trusts the restored
    // certificate alone verifies it, and gets sent certificates.
    void expectServed(const std::string& row, const TestCertificate& anchor, int sent) const {
        const auto served = serveFiles(cert, key, chain, anchor.certificatePem());
        EXPECT_EQ(served.failure, "") << row;
        EXPECT_EQ(served.certificatesSent, sent) << row;
    }
    std::vector<std::string> files() const { return folderEntries(root.file("set")); }
    std::string content(const std::string& name) const { return root.readFile("set/" + name).value_or("<none>"); }

    TempRoot root;
    const TestCertificate current = TestCertificate::selfSigned({"current.example", {"current.example"}});
    const TestCertificate newer = TestCertificate::selfSigned({"newer.example", {"newer.example"}});
    // A restore checks the chain backup, so the chains are real ones.
    const std::string liveChainPem = TestCertificate::authority("Live Chain CA").certificatePem();
    const std::string backupChainPem = TestCertificate::authority("Backup Chain CA").certificatePem();
    const std::string cert = root.file("set/cert.pem");
    const std::string key = root.file("set/key.pem");
    const std::string chain = root.file("set/chain.pem");
    const std::string certBackup = root.file("set/cert.bak");
    const std::string keyBackup = root.file("set/key.bak");
    const std::string chainBackup = root.file("set/chain.bak");
};

TEST_F(CertManagerBackupTest, BackupCopiesTheSetAndRestorePutsItBack) {
    writeLiveSet(true);
    ASSERT_TRUE(backup());
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
    EXPECT_EQ(content("cert.bak"), current.certificatePem());
    EXPECT_EQ(content("key.bak"), current.keyPem());
    EXPECT_EQ(content("chain.bak"), liveChainPem);
    EXPECT_EQ(fileMode(keyBackup), 0600u);
    EXPECT_EQ(fileMode(certBackup), fileMode(cert));

    root.writeFile("set/cert.pem", newer.certificatePem());
    root.writeFile("set/key.pem", newer.keyPem());
    ::chmod(key.c_str(), 0644);
    root.writeFile("set/chain.pem", "new chain\n");
    ASSERT_TRUE(restore());
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
    EXPECT_EQ(files(), (std::vector<std::string>{"cert.pem", "chain.pem", "key.pem"}));
    EXPECT_EQ(content("cert.pem"), current.certificatePem());
    EXPECT_EQ(content("key.pem"), current.keyPem());
    EXPECT_EQ(content("chain.pem"), liveChainPem);
    // The key that was readable by all is now its owner's alone.
    EXPECT_EQ(fileMode(key), 0600u);
    expectServed("restore", current, 2);
}

// The live certificate and chain, which anyone may read, get the certificates
// of their backups alone, written as an import writes them; a chain backup of
// white space only, which a backup makes of such a live chain, gives an empty
// one.
TEST_F(CertManagerBackupTest, RestoreWritesTheCertificatesOfTheBackupsAlone) {
    const std::string certificatePem = current.certificatePem();
    root.writeFile("set/dumped.pem", certificatePem);
    std::string textAndPem;
    ASSERT_TRUE(CertManager::checkCertificateFile(root.file("set/dumped.pem"), &textAndPem, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, ""));
    struct Row {
        const char* name;
        std::string certBackup;
        std::string chainBackup;
        std::string liveChain;
        int sent;
    };
    const Row rows[] = {
        {"private key between two chain certificates", certificatePem, liveChainPem + current.keyPem() + backupChainPem,
         liveChainPem + backupChainPem, 3},
        {"blank chain lines", certificatePem, "\n\r\n \t\n", "", 1},
        {"trusted chain certificate after a byte-order mark", certificatePem,
         "\xEF\xBB\xBF" + trustedCertificatePem(backupChainPem), backupChainPem, 2},
        {"trusted certificate", trustedCertificatePem(certificatePem), backupChainPem, backupChainPem, 2},
        {"certificate followed by its private key", certificatePem + current.keyPem(), backupChainPem, backupChainPem,
         2},
        {"certificate after its text dump and a byte-order mark", "\xEF\xBB\xBF" + textAndPem, backupChainPem,
         backupChainPem, 2},
    };
    for (const auto& row : rows) {
        backupAndNewerSet();
        root.writeFile("set/cert.bak", row.certBackup);
        root.writeFile("set/chain.bak", row.chainBackup);
        logs.clear();
        ASSERT_TRUE(restore()) << row.name << "\n" << logs.dump();
        EXPECT_TRUE(logs.events().empty()) << row.name << "\n" << logs.dump();
        EXPECT_EQ(files(), (std::vector<std::string>{"cert.pem", "chain.pem", "key.pem"})) << row.name;
        EXPECT_EQ(content("cert.pem"), certificatePem) << row.name;
        EXPECT_EQ(content("chain.pem"), row.liveChain) << row.name;
        expectServed(row.name, current, row.sent);
    }
}

TEST_F(CertManagerBackupTest, BackupOverStaleBackupsWarnsAndDropsTheStaleChain) {
    writeLiveSet(false);
    root.writeFile("set/cert.bak", "old");
    root.writeFile("set/key.bak", "old");
    ::chmod(keyBackup.c_str(), 0644);
    root.writeFile("set/chain.bak", "old");
    ASSERT_TRUE(backup());
    for (const auto& line : {"Backup overwrites already present cert backup file '" + certBackup + "'!",
                             "Backup overwrites already present key backup file '" + keyBackup + "'!",
                             "Backup overwrites or deletes already present chain backup file '" + chainBackup + "'!"}) {
        EXPECT_EQ(logs.count(WARN_LOG_LEVEL, kPrefix + line), 1u) << logs.dump();
    }
    EXPECT_EQ(logs.events().size(), 3u) << logs.dump();
    EXPECT_EQ(files(), (std::vector<std::string>{"cert.bak", "cert.pem", "key.bak", "key.pem"}));
    EXPECT_EQ(content("key.bak"), current.keyPem());
    EXPECT_EQ(fileMode(keyBackup), 0600u);
}

TEST_F(CertManagerBackupTest, RestoreWithoutChainBackupRemovesTheLiveChain) {
    writeLiveSet(false);
    ASSERT_TRUE(backup());
    root.writeFile("set/chain.pem", "chain of a newer certificate\n");
    ASSERT_TRUE(restore());
    EXPECT_EQ(files(), (std::vector<std::string>{"cert.pem", "key.pem"}));
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

TEST_F(CertManagerBackupTest, MissingPartsAbortBeforeAnythingIsCopied) {
    struct Row {
        const char* name;
        std::vector<const char*> present;
        bool restoring;
        std::string line;
    };
    const Row rows[] = {
        {"backup without certificate",
         {"key.pem", "chain.pem"},
         false,
         "Backup cannot find cert file '" + cert + "', aborting backup!"},
        {"backup without key",
         {"cert.pem", "chain.pem"},
         false,
         "Backup cannot find key file '" + key + "', aborting backup!"},
        {"restore without certificate backup",
         {"key.bak", "chain.bak", "cert.pem"},
         true,
         "Cannot find backup cert file '" + certBackup + "', aborting restore!"},
        {"restore without key backup",
         {"cert.bak", "chain.bak", "key.pem"},
         true,
         "Cannot find backup key file '" + keyBackup + "', aborting restore!"},
    };
    for (const auto& row : rows) {
        boost::filesystem::remove_all(root.file("set"));
        std::vector<std::string> present;
        for (const char* name : row.present) {
            root.writeFile(std::string("set/") + name, name);
            present.push_back(name);
        }
        std::sort(present.begin(), present.end());
        logs.clear();
        EXPECT_FALSE(row.restoring ? restore() : backup()) << row.name;
        EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, kPrefix + row.line), 1u) << row.name << "\n" << logs.dump();
        EXPECT_EQ(logs.events().size(), 1u) << row.name << "\n" << logs.dump();
        EXPECT_EQ(files(), present) << row.name;
        for (const auto& name : present) {
            EXPECT_EQ(content(name), name) << row.name;
        }
    }
}

// However a backup fails, the previous backup set stays as it stood, byte for
// byte and with its modes: a later restore never puts a certificate beside a
// key that is not its own. Only a file that was put back is not the very file it was.
TEST_F(CertManagerBackupTest, BackupThatFailsLeavesThePreviousBackupSetAsItStood) {
    // A key larger than its certificate, so that a limit lets the certificate's copy through and not the key's.
    const auto large =
        TestCertificate::selfSigned({"large.example", {}, {}, -1, 30, TestCertificate::KeyType::Rsa2048});
    ASSERT_GT(large.keyPem().size(), large.certificatePem().size() + 1);
    const std::string sharedKeyBackup = root.file("set/shared/key.bak");
    const std::string closedChainBackup = root.file("set/closed/chain.bak");
    struct Row {
        std::string name;
        CaseConditions conditions;
        std::function<void()> place;
        std::string keyBackupPath;
        std::string chainBackupPath;
        std::string line;
        bool putBack = false;
    };
    const Row rows[] = {
        {"file-size limit just above the certificate",
         {false, large.certificatePem().size() + 1},
         [&] { large.writePemFiles(key, cert); },
         keyBackup,
         chainBackup,
         logged("ERROR", copyFailure("File too large", key, keyBackup))},
        {"folder at the key backup's path",
         {},
         [&] {
             boost::filesystem::remove(keyBackup);
             root.writeFile("set/key.bak/inside", "");
         },
         keyBackup,
         chainBackup,
         logged("ERROR", copyFailure("Is a directory", key, keyBackup))},
        {"FIFO at the chain backup's path",
         {},
         [&] {
             boost::filesystem::remove(chainBackup);
             ::mkfifo(chainBackup.c_str(), 0644);
         },
         keyBackup,
         chainBackup,
         logged("ERROR", copyFailure("Invalid argument", chain, chainBackup))},
        {"live key closed to the caller",
         {true},
         [&] { ::chmod(key.c_str(), 0); },
         keyBackup,
         chainBackup,
         logged("ERROR", copyFailure("Permission denied", key, keyBackup))},
        {"read-only folder",
         {true},
         [&] { ::chmod(root.file("set").c_str(), 0555); },
         keyBackup,
         chainBackup,
         logged("ERROR", copyFailure("Permission denied", cert, certBackup))},
        {"stale chain backup in a read-only folder, no live chain",
         {true},
         [&] {
             boost::filesystem::remove(chain);
             root.writeFile("set/closed/chain.bak", "backup chain\n");
             ::chmod(root.file("set/closed").c_str(), 0555);
         },
         keyBackup,
         closedChainBackup,
         logged("WARN", removeFailure("Permission denied", closedChainBackup))},
        {"key backup of another user in a shared folder",
         {true},
         [&] { sharedFolderFile(root, "set/shared/key.bak", "backup key\n"); },
         sharedKeyBackup,
         chainBackup,
         logged("ERROR", copyFailure("Operation not permitted", key, sharedKeyBackup)),
         true},
        {"stale chain backup a link elsewhere, no live chain, key backup of another user",
         {true},
         [&] {
             boost::filesystem::remove(chain);
             linkChainElsewhere(chainBackup);
             sharedFolderFile(root, "set/shared/key.bak", "backup key\n");
         },
         sharedKeyBackup,
         chainBackup,
         logged("ERROR", copyFailure("Operation not permitted", key, sharedKeyBackup)),
         true},
    };
    // Every backup is there before: the warnings that they are overwritten come first.
    const std::string warning = logged("WARN", "Backup overwrites ");
    expectFailedRowsChangeNothing(rows, [&](const Row& row, const UnprivilegedUser& user) {
        return std::pair(
            runBackup(row.conditions, user, row.keyBackupPath, row.chainBackupPath),
            outcomeText(
                false, 0, "",
                {warning + "already present cert backup file '" + certBackup + "'!",
                 warning + "already present key backup file '" + row.keyBackupPath + "'!",
                 warning + "or deletes already present chain backup file '" + row.chainBackupPath + "'!", row.line}));
    });
}

// A source that is no regular file fails its copy as an unreadable one does;
// a FIFO is never opened, where it would wait for a writer for ever.
TEST_F(CertManagerBackupTest, SourceThatIsNoRegularFileFailsItsCopy) {
    struct Row {
        const char* name;
        bool restoring;
        std::string source;
        std::string target;
        std::vector<std::string> filesAfter;
    };
    const Row rows[] = {
        {"backup of a FIFO certificate", false, cert, certBackup, {"cert.pem", "chain.pem", "key.pem"}},
        {"restore of a FIFO key backup",
         true,
         keyBackup,
         key,
         {"cert.bak", "cert.pem", "chain.bak", "chain.pem", "key.bak", "key.pem"}},
    };
    for (const auto& row : rows) {
        boost::filesystem::remove_all(root.file("set"));
        writeLiveSet(true);
        if (row.restoring) {
            ASSERT_TRUE(backup());
        }
        boost::filesystem::remove(row.source);
        ASSERT_EQ(::mkfifo(row.source.c_str(), 0600), 0);
        logs.clear();
        bool copied = true;
        EXPECT_TRUE(finishesWithoutFifoWriter(row.source, [&] { copied = row.restoring ? restore() : backup(); }))
            << row.name;
        EXPECT_FALSE(copied) << row.name;
        EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, std::string(kPrefix) +
                                                  "boost::filesystem::copy_file failed with error message: Invalid "
                                                  "argument for file '" +
                                                  row.source + "' and file '" + row.target + "' !"),
                  1u)
            << row.name << "\n"
            << logs.dump();
        EXPECT_EQ(files(), row.filesAfter) << row.name;
    }
}

// However a restore fails, every live file and backup stays as it stood, byte
// for byte and with its mode: a certificate never stands beside a key that is
// not its own. Only a file that was put back is not the very file it was.
TEST_F(CertManagerBackupTest, RestoreThatFailsLeavesEveryFileAsItStood) {
    const std::string oversized(CertManager::kMaxFileBytes + 1, 'x');
    const auto smallRsa =
        TestCertificate::selfSigned({"small.example", {}, {}, -1, 30, TestCertificate::KeyType::Rsa1024});
    const auto weakIntermediate =
        TestCertificate::authority().issueAuthority("SHA-1 Intermediate", TestCertificate::Digest::Sha1);
    const std::string closedChain = root.file("set/closed/chain.pem");
    const std::string sharedKey = root.file("set/shared/key.pem");
    const auto replaceWithFifo = [](const std::string& path) {
        boost::filesystem::remove(path);
        ::mkfifo(path.c_str(), 0644);
    };
    const auto replaceWithFolder = [](const std::string& path) {
        boost::filesystem::remove(path);
        boost::filesystem::create_directory(path);
    };
    struct Row {
        std::string name;
        CaseConditions conditions;
        std::function<void()> place;
        std::string liveKey;
        std::string liveChain;
        std::string line;
        // Replaced one file and put it back: the same content, but not the same file.
        bool putBack = false;
    };
    const Row rows[] = {
        {"key backup is a folder",
         {},
         [&] { replaceWithFolder(keyBackup); },
         key,
         chain,
         copyFailure("Is a directory", keyBackup, key)},
        {"key backup is a FIFO",
         {},
         [&] { replaceWithFifo(keyBackup); },
         key,
         chain,
         copyFailure("Invalid argument", keyBackup, key)},
        {"certificate backup over 2 MiB",
         {},
         [&] { root.writeFile("set/cert.bak", oversized); },
         key,
         chain,
         copyFailure("File too large", certBackup, cert)},
        {"key backup of another certificate",
         {},
         [&] { root.writeFile("set/key.bak", newer.keyPem()); },
         key,
         chain,
         "Backup key file '" + keyBackup + "' does not belong to backup cert file '" + certBackup +
             "', aborting restore!"},
        {"certificate backup holds no certificate",
         {},
         [&] { root.writeFile("set/cert.bak", "backup certificate\n" + current.keyPem()); },
         key,
         chain,
         "Backup cert file '" + certBackup + "' holds no readable certificate, aborting restore!"},
        {"key backup holds no private key",
         {},
         [&] { root.writeFile("set/key.bak", current.certificatePem()); },
         key,
         chain,
         "Backup key file '" + keyBackup + "' holds no readable private key, aborting restore!"},
        {"live key is a folder",
         {},
         [&] { replaceWithFolder(key); },
         key,
         chain,
         copyFailure("Is a directory", keyBackup, key)},
        {"live certificate over 2 MiB",
         {},
         [&] { root.writeFile("set/cert.pem", oversized); },
         key,
         chain,
         copyFailure("File too large", certBackup, cert)},
        {"live chain is a FIFO, no chain backup",
         {},
         [&] {
             boost::filesystem::remove(chainBackup);
             replaceWithFifo(chain);
         },
         key,
         chain,
         removeFailure("Invalid argument", chain)},
        {"live chain is an empty folder, no chain backup",
         {},
         [&] {
             boost::filesystem::remove(chainBackup);
             replaceWithFolder(chain);
         },
         key,
         chain,
         removeFailure("Is a directory", chain)},
        {"file-size limit below the certificate backup",
         {false, 8},
         [] {},
         key,
         chain,
         copyFailure("File too large", certBackup, cert)},
        {"key backup closed to the caller",
         {true},
         [&] { ::chmod(keyBackup.c_str(), 0); },
         key,
         chain,
         copyFailure("Permission denied", keyBackup, key)},
        {"read-only folder",
         {true},
         [&] { ::chmod(root.file("set").c_str(), 0555); },
         key,
         chain,
         copyFailure("Permission denied", certBackup, cert)},
        {"live chain in a read-only folder, no chain backup",
         {true},
         [&] {
             boost::filesystem::remove(chainBackup);
             root.writeFile("set/closed/chain.pem", "newer chain\n");
             ::chmod(root.file("set/closed").c_str(), 0555);
         },
         key,
         closedChain,
         removeFailure("Permission denied", closedChain)},
        {"chain backup cut in half",
         {},
         [&] { root.writeFile("set/chain.bak", backupChainPem.substr(0, backupChainPem.size() / 2)); },
         key,
         chain,
         "Backup chain file '" + chainBackup + "' holds no readable certificate chain, aborting restore!"},
        {"chain backup with a broken block between two certificates",
         {},
         [&] { root.writeFile("set/chain.bak", liveChainPem + kBrokenKeyBlock + backupChainPem); },
         key,
         chain,
         "Backup chain file '" + chainBackup + "' holds no readable certificate chain, aborting restore!"},
        {"certificate backup with a broken block after its first certificate",
         {},
         [&] { root.writeFile("set/cert.bak", current.certificatePem() + kBrokenKeyBlock + liveChainPem); },
         key,
         chain,
         unserved(certBackup, "bad base64 decode")},
        {"RSA-1024 backup pair",
         {},
         [&] { smallRsa.writePemFiles(keyBackup, certBackup); },
         key,
         chain,
         unserved(certBackup, "ee key too small")},
        {"chain backup signed with SHA-1",
         {},
         [&] { root.writeFile("set/chain.bak", weakIntermediate.certificatePem()); },
         key,
         chain,
         unserved(certBackup, "ca md too weak")},
        {"live key of another user in a shared folder",
         {true},
         [&] { sharedFolderFile(root, "set/shared/key.pem", "newer key\n"); },
         sharedKey,
         chain,
         copyFailure("Operation not permitted", keyBackup, sharedKey),
         true},
        {"live chain a link elsewhere, no chain backup, live key of another user",
         {true},
         [&] {
             boost::filesystem::remove(chainBackup);
             linkChainElsewhere(chain);
             sharedFolderFile(root, "set/shared/key.pem", "newer key\n");
         },
         sharedKey,
         chain,
         copyFailure("Operation not permitted", keyBackup, sharedKey),
         true},
    };
    expectFailedRowsChangeNothing(rows, [&](const Row& row, const UnprivilegedUser& user) {
        return std::pair(runRestore(row.conditions, user, row.liveKey, row.liveChain),
                         outcomeText(false, 0, "", {logged("ERROR", row.line)}));
    });
}

// A folder that may be written but not read cannot be synced after the files
// are in place: that is a warning, not a failed restore.
TEST_F(CertManagerBackupTest, FolderThatCannotBeSyncedOnlyWarns) {
    backupAndNewerSet();
    const CaseConditions unprivileged{true};
    SkippedRows skipped;
    const auto user = skipped.userFor(unprivileged, root.path(), "unprivileged");
    if (!user) {
        GTEST_SKIP() << skipped.text();
    }
    ::chmod(root.file("set").c_str(), 0333);
    EXPECT_EQ(runRestore(unprivileged, *user, key, chain),
              outcomeText(true, 0, "",
                          {"WARN " + std::string(kPrefix) + "Could not sync folder '" + root.file("set") +
                           "' to disk after replacing files in it: Permission denied"}));
    EXPECT_EQ(files(), (std::vector<std::string>{"cert.pem", "chain.pem", "key.pem"}));
    EXPECT_EQ(content("cert.pem"), current.certificatePem());
    EXPECT_EQ(content("key.pem"), current.keyPem());
    EXPECT_EQ(content("chain.pem"), backupChainPem);
}

// A step of putting back that fails is logged, and the restore fails.
TEST_F(CertManagerBackupTest, PutBackThatFailsIsLogged) {
    backupAndNewerSet();
    // The live certificate is too large to be written again under the limit.
    root.writeFile("set/cert.pem", std::string(64 * 1024, 'c'));
    const CaseConditions conditions{true, 16 * 1024};
    SkippedRows skipped;
    const auto user = skipped.userFor(conditions, root.path(), "unprivileged");
    if (!user) {
        GTEST_SKIP() << skipped.text();
    }
    // The key cannot be replaced: it belongs to another user in a shared folder.
    const std::string sharedKey = sharedFolderFile(root, "set/shared/key.pem", "newer key\n");
    EXPECT_EQ(runRestore(conditions, *user, sharedKey, chain),
              outcomeText(false, 0, "",
                          {"ERROR " + std::string(kPrefix) + "Could not put back '" + cert +
                               "' after the failed restore: File too large",
                           "ERROR " + std::string(kPrefix) +
                               "boost::filesystem::copy_file failed with error message: Operation not permitted for "
                               "file '" +
                               keyBackup + "' and file '" + sharedKey + "' !"}));
    EXPECT_EQ(content("cert.pem"), current.certificatePem());
    EXPECT_EQ(root.readFile("set/shared/key.pem"), "newer key\n");
    EXPECT_EQ(content("chain.pem"), "newer chain\n");
}

TEST_F(CertManagerBackupTest, StaleChainBackupThatCannotBeRemovedFailsTheBackup) {
    writeLiveSet(false);
    root.writeFile("set/chain.bak/inside", "");
    EXPECT_FALSE(backup());
    EXPECT_EQ(logs.count(WARN_LOG_LEVEL, std::string(kPrefix) +
                                             "boost::filesystem::remove failed with error message: Is a directory "
                                             "for file " +
                                             chainBackup),
              1u)
        << logs.dump();
    // Nor is any other backup written.
    EXPECT_EQ(files(), (std::vector<std::string>{"cert.pem", "chain.bak", "key.pem"}));
}

// A file named for two roles would lose data (a copy over its own source, two
// copies to one place), however the two names are spelled: the call is
// refused and nothing is touched.
TEST_F(CertManagerBackupTest, AFileNamedForTwoRolesIsRefusedBeforeAnythingIsTouched) {
    const std::string linkToKey = root.file("set/link-to-key");
    const std::string hardLinkToCert = root.file("set/hard-link-to-cert");
    const auto refusal = [&](const char* first, const std::string& firstPath, const char* second,
                             const std::string& secondPath, const char* operation) {
        return logged("ERROR", "The " + std::string(first) + " file '" + firstPath + "' and the " + second + " file '" +
                                   secondPath + "' are one file, aborting " + operation + "!");
    };
    struct Row {
        std::string name;
        bool restoring;
        // cert, key, chain, cert backup, key backup, chain backup
        std::array<std::string, 6> paths;
        std::string line;
    };
    const Row rows[] = {
        {"backup: the key backup is the live certificate",
         false,
         {cert, key, chain, certBackup, cert, chainBackup},
         refusal("cert", cert, "key backup", cert, "backup")},
        {"backup: the chain backup is a link to the live key",
         false,
         {cert, key, chain, certBackup, keyBackup, linkToKey},
         refusal("key", key, "chain backup", linkToKey, "backup")},
        {"backup: the cert backup is the key backup, spelled another way",
         false,
         {cert, key, chain, certBackup, root.file("set/../set/cert.bak"), chainBackup},
         refusal("cert backup", certBackup, "key backup", root.file("set/../set/cert.bak"), "backup")},
        {"restore: the backups are the live files",
         true,
         {cert, key, chain, cert, key, chain},
         refusal("cert", cert, "cert backup", cert, "restore")},
        {"restore: the key backup is a hard link to the live certificate",
         true,
         {cert, key, chain, certBackup, hardLinkToCert, chainBackup},
         refusal("cert", cert, "key backup", hardLinkToCert, "restore")},
        {"restore: the live chain is the live certificate",
         true,
         {cert, key, cert, certBackup, keyBackup, chainBackup},
         refusal("cert", cert, "chain", cert, "restore")},
    };
    for (const auto& row : rows) {
        backupAndNewerSet();
        ::symlink("key.pem", linkToKey.c_str());
        ::link(cert.c_str(), hardLinkToCert.c_str());
        const std::string before = treeState(root.file("set"), true);
        logs.clear();
        const auto& p = row.paths;
        EXPECT_FALSE(row.restoring ? CertManager::restoreCertificate(p[0], p[1], p[2], p[3], p[4], p[5], kPrefix)
                                   : CertManager::backupCertificate(p[0], p[1], p[2], p[3], p[4], p[5], kPrefix))
            << row.name;
        EXPECT_EQ(logLines(logs), std::vector<std::string>{row.line}) << row.name;
        EXPECT_EQ(treeState(root.file("set"), true), before) << row.name;
    }
}

// Taking away a name that is a link takes the link, as rm does: the file it
// points to (a CA bundle that other programs share, say) stays as it is.
TEST_F(CertManagerBackupTest, ChainNameThatIsALinkLosesTheLinkAndNotItsFile) {
    const std::string bundle = root.writeFile("other/ca-bundle.pem", "shared CA bundle\n");
    ::chmod(bundle.c_str(), 0444);
    struct Row {
        const char* name;
        bool restoring;
        std::string linkText;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"backup, no live chain, the chain backup links to a file elsewhere",
         false,
         "../other/ca-bundle.pem",
         {logged("WARN", "Backup overwrites or deletes already present chain backup file '" + chainBackup + "'!")}},
        {"backup, no live chain, the chain backup links to nothing", false, "../other/missing.pem", {}},
        {"restore without chain backup, the live chain links to a file elsewhere", true, bundle, {}},
    };
    for (const auto& row : rows) {
        boost::filesystem::remove_all(root.file("set"));
        writeLiveSet(false);
        if (row.restoring) {
            ASSERT_TRUE(backup()) << row.name;
        }
        const std::string& name = row.restoring ? chain : chainBackup;
        ASSERT_EQ(::symlink(row.linkText.c_str(), name.c_str()), 0) << row.name;
        const std::string before = treeState(root.file("other"), true);
        logs.clear();
        EXPECT_TRUE(row.restoring ? restore() : backup()) << row.name;
        EXPECT_EQ(logLines(logs), row.lines) << row.name;
        EXPECT_FALSE(boost::filesystem::is_symlink(name) || boost::filesystem::exists(name)) << row.name;
        EXPECT_EQ(treeState(root.file("other"), true), before) << row.name;
    }
}

TEST_F(CertManagerBackupTest, RemoveDeletesTheSetAndReportsWhatStays) {
    writeLiveSet(true);
    EXPECT_TRUE(CertManager::removeCertificate(cert, key, chain, kPrefix));
    EXPECT_TRUE(files().empty());
    // Files that do not exist are no failure and no log line.
    EXPECT_TRUE(CertManager::removeCertificate(cert, key, chain, kPrefix));
    EXPECT_TRUE(logs.events().empty()) << logs.dump();

    writeLiveSet(true);
    boost::filesystem::remove(key);
    root.writeFile("set/key.pem/inside", "");
    EXPECT_FALSE(CertManager::removeCertificate(cert, key, chain, kPrefix));
    EXPECT_EQ(logs.count(WARN_LOG_LEVEL, std::string(kPrefix) +
                                             "boost::filesystem::remove failed with error message: Directory not empty "
                                             "for file " +
                                             key),
              1u)
        << logs.dump();
    // The other files are still removed.
    EXPECT_EQ(files(), std::vector<std::string>{"key.pem"});
}

TEST(CertManagerFileExistsTest, AnythingAtThePathCounts) {
    const TempRoot root;
    const std::string file = root.writeFile("file", "x");
    const std::string dangling = root.file("dangling");
    ASSERT_EQ(::symlink(root.file("missing").c_str(), dangling.c_str()), 0);
    struct Row {
        std::string path;
        bool exists;
    };
    const Row rows[] = {
        {"", false}, {file, true}, {root.path(), true}, {root.file("missing"), false}, {dangling, false}};
    for (const auto& row : rows) {
        EXPECT_EQ(CertManager::fileExists(row.path), row.exists) << "'" << row.path << "'";
    }
}

}  // namespace
