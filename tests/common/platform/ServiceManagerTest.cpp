/*
 * Checks that the service manager installs a service by writing a unit file into
 * etc/systemd/system under the test root, quoting and escaping texts so each stays one field,
 * refusing texts that could break the unit's layout and never overwriting an existing file. The
 * fixture creates the unit folder and opens the manager before each test, since service calls need
 * a successful open first; the last test covers open failures without the fixture.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/platform/ServiceManager.hpp"
#include "tests/support/ServiceUnit.hpp"
#include "tests/support/TempRoot.hpp"

namespace {

using quenmark::platform::ServiceManager;
using quenmark::test::kServiceDisplayName;
using quenmark::test::kServiceName;
using quenmark::test::kServiceUnitFile;
using quenmark::test::serviceUnit;
using quenmark::test::TempRoot;

constexpr const char* kUnitFolder = "etc/systemd/system";

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder must exist before open, which otherwise fails with ENOENT.
        std::filesystem::create_directories(root.file(kUnitFolder));
        ASSERT_EQ(manager.open(), 0);
    }

    TempRoot root;
    ServiceManager manager;
};

TEST_F(ServiceManagerTest, WritesADemandStartNotifyUnit) {
    // serviceUnit builds the expected text from the description and the command; the path arrives
    // wrapped in double quotes.
    ASSERT_EQ(manager.createService(kServiceName, kServiceDisplayName, "/opt/quenmark/bin/OrvoWolProxy"), 0);
    EXPECT_EQ(root.readFile(kServiceUnitFile),
              serviceUnit("Quenmark Orvo WebServices Wake On Lan Proxy", "\"/opt/quenmark/bin/OrvoWolProxy\""));
    EXPECT_EQ(manager.openService(kServiceName), 0);
}

// A path is taken as one word, whatever it contains.
TEST_F(ServiceManagerTest, QuotesAndEscapesThePath) {
    // Each % is doubled in both description and path; inside the quoted path a double quote
    // becomes \" and a backslash becomes \\.
    ASSERT_EQ(manager.createService(kServiceName, "100% proxy", R"(/opt/my "odd" dir\x/50%/OrvoWolProxy)"), 0);
    EXPECT_EQ(root.readFile(kServiceUnitFile),
              serviceUnit("100%% proxy", R"("/opt/my \"odd\" dir\\x/50%%/OrvoWolProxy")"));
}

TEST_F(ServiceManagerTest, ExistingUnitIsNeverOverwritten) {
    root.writeFile(kServiceUnitFile, "someone else's unit");
    // The create reports EEXIST and the existing file keeps its contents.
    EXPECT_EQ(manager.createService(kServiceName, kServiceDisplayName, "/usr/bin/OrvoWolProxy"), EEXIST);
    EXPECT_EQ(root.readFile(kServiceUnitFile), "someone else's unit");
}

TEST_F(ServiceManagerTest, RejectsTextsAUnitCannotHold) {
    // Rows cover names that are empty or contain a slash or an @, newlines that would start new
    // lines or sections, a trailing backslash that would join the next line, and paths that are
    // relative or empty.
    const struct {
        const char* name;
        std::string service;
        std::string displayName;
        std::string path;
    } rows[] = {
        {"empty name", "", kServiceDisplayName, "/usr/bin/x"},
        {"name with a slash", "../x", kServiceDisplayName, "/usr/bin/x"},
        {"template name", "x@y", kServiceDisplayName, "/usr/bin/x"},
        {"line end in the description", kServiceName, "x\n[Service]\nUser=nobody", "/usr/bin/x"},
        {"description continuing the line", kServiceName, "x\\", "/usr/bin/x"},
        {"line end in the path", kServiceName, kServiceDisplayName, "/usr/bin/x\nExecStartPre=/bin/false"},
        {"relative path", kServiceName, kServiceDisplayName, "bin/x"},
        {"empty path", kServiceName, kServiceDisplayName, ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(manager.createService(row.service, row.displayName, row.path), EINVAL) << row.name;
    }
    // No refused row left any file behind.
    EXPECT_TRUE(std::filesystem::is_empty(root.file(kUnitFolder)));
}

TEST_F(ServiceManagerTest, DeletesTheUnit) {
    ASSERT_EQ(manager.createService(kServiceName, kServiceDisplayName, "/usr/bin/x"), 0);
    EXPECT_EQ(manager.deleteService(kServiceName), 0);
    EXPECT_FALSE(root.readFile(kServiceUnitFile).has_value());
    // Opening and deleting a removed service both report ENOENT.
    EXPECT_EQ(manager.openService(kServiceName), ENOENT);
    EXPECT_EQ(manager.deleteService(kServiceName), ENOENT);
}

TEST_F(ServiceManagerTest, ADirectoryIsNoInstalledService) {
    // A directory at the unit file's path does not count as an installed unit.
    std::filesystem::create_directories(root.file(kServiceUnitFile));
    EXPECT_EQ(manager.openService(kServiceName), ENOENT);
}

TEST(ServiceManagerOpenTest, UnitFolderMustBeADirectory) {
    const TempRoot root;
    ServiceManager manager;
    EXPECT_EQ(manager.open(), ENOENT);
    // Without a successful open, createService refuses with EBADF.
    EXPECT_EQ(manager.createService(kServiceName, kServiceDisplayName, "/usr/bin/x"), EBADF);
    root.writeFile(kUnitFolder, "a file where the folder should be");
    EXPECT_EQ(manager.open(), ENOTDIR);
    ::setenv("QUENMARK_ROOT", "relative/root", 1);
    // The root variable, set by its literal name to a relative path, makes open fail with EINVAL.
    EXPECT_EQ(manager.open(), EINVAL);
}

}  // namespace
