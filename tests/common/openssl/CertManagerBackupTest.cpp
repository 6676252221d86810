#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "common/openssl/CertManager.hpp"
#include "tests/support/Fifo.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempRoot.hpp"

namespace {

using log4cplus::ERROR_LOG_LEVEL;
using log4cplus::WARN_LOG_LEVEL;
using quenmark::certificate::CertManager;
using quenmark::test::fileMode;
using quenmark::test::finishesWithoutFifoWriter;
using quenmark::test::folderEntries;
using quenmark::test::LogCaptureFixture;
using quenmark::test::TempRoot;

constexpr const char* kPrefix = "[cid:3]  ";

// A live set and its backup names, all in one folder of a temporary root.
class CertManagerBackupTest : public LogCaptureFixture {
protected:
    void writeLiveSet(bool withChain) {
        root.writeFile("set/cert.pem", "certificate\n");
        root.writeFile("set/key.pem", "key\n");
        ::chmod(key.c_str(), 0644);
        if (withChain) {
            root.writeFile("set/chain.pem", "chain\n");
        }
    }

    bool backup() const {
        return CertManager::backupCertificate(cert, key, chain, certBackup, keyBackup, chainBackup, kPrefix);
    }
    bool restore() const {
        return CertManager::restoreCertificate(cert, key, chain, certBackup, keyBackup, chainBackup, kPrefix);
    }
    std::vector<std::string> files() const { return folderEntries(root.file("set")); }
    std::string content(const std::string& name) const { return root.readFile("set/" + name).value_or("<none>"); }

    TempRoot root;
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
    EXPECT_EQ(content("cert.bak"), "certificate\n");
    EXPECT_EQ(content("key.bak"), "key\n");
    EXPECT_EQ(content("chain.bak"), "chain\n");
    EXPECT_EQ(fileMode(keyBackup), 0600u);
    EXPECT_EQ(fileMode(certBackup), fileMode(cert));

    root.writeFile("set/cert.pem", "new certificate\n");
    root.writeFile("set/key.pem", "new key\n");
    ::chmod(key.c_str(), 0644);
    root.writeFile("set/chain.pem", "new chain\n");
    ASSERT_TRUE(restore());
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
    EXPECT_EQ(files(), (std::vector<std::string>{"cert.pem", "chain.pem", "key.pem"}));
    EXPECT_EQ(content("cert.pem"), "certificate\n");
    EXPECT_EQ(content("key.pem"), "key\n");
    EXPECT_EQ(content("chain.pem"), "chain\n");
    // The key that was readable by all is now its owner's alone.
    EXPECT_EQ(fileMode(key), 0600u);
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
    EXPECT_EQ(content("key.bak"), "key\n");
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

TEST_F(CertManagerBackupTest, CopyThatFailsStopsWithTheSystemError) {
    writeLiveSet(true);
    // A folder stands where the key backup would go.
    root.writeFile("set/key.bak/inside", "");
    EXPECT_FALSE(backup());
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, std::string(kPrefix) +
                                              "boost::filesystem::copy_file failed with error message: Is a directory "
                                              "for file '" +
                                              key + "' and file '" + keyBackup + "' !"),
              1u)
        << logs.dump();
    // The certificate copied before stays; the chain is not reached.
    EXPECT_EQ(content("cert.bak"), "certificate\n");
    EXPECT_FALSE(CertManager::fileExists(chainBackup));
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

TEST_F(CertManagerBackupTest, StaleChainBackupThatCannotBeRemovedFailsTheBackup) {
    writeLiveSet(false);
    root.writeFile("set/chain.bak/inside", "");
    EXPECT_FALSE(backup());
    EXPECT_EQ(logs.count(WARN_LOG_LEVEL, std::string(kPrefix) +
                                             "boost::filesystem::remove failed with error message: Directory not empty "
                                             "for file " +
                                             chainBackup),
              1u)
        << logs.dump();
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
