#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/platform/ServiceManager.hpp"
#include "tests/support/TempRoot.hpp"

namespace {

using quenmark::platform::ServiceManager;
using quenmark::test::TempRoot;

constexpr const char* kUnitFolder = "etc/systemd/system";
constexpr const char* kUnit = "etc/systemd/system/orvowebservices-wolproxy.service";
constexpr const char* kName = "orvowebservices-wolproxy";
constexpr const char* kDisplayName = "Quenmark Orvo WebServices Wake On Lan Proxy";

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root.file(kUnitFolder));
        ASSERT_EQ(manager.open(), 0);
    }

    TempRoot root;
    ServiceManager manager;
};

TEST_F(ServiceManagerTest, WritesADemandStartNotifyUnit) {
    ASSERT_EQ(manager.createService(kName, kDisplayName, "/opt/quenmark/bin/OrvoWolProxy"), 0);
    EXPECT_EQ(root.readFile(kUnit),
              "[Unit]\n"
              "Description=Quenmark Orvo WebServices Wake On Lan Proxy\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "ExecStart=\"/opt/quenmark/bin/OrvoWolProxy\"\n");
    EXPECT_EQ(manager.openService(kName), 0);
}

// A path is taken as one word, whatever it contains.
TEST_F(ServiceManagerTest, QuotesAndEscapesThePath) {
    ASSERT_EQ(manager.createService(kName, "100% proxy", R"(/opt/my "odd" dir\x/50%/OrvoWolProxy)"), 0);
    EXPECT_EQ(root.readFile(kUnit),
              "[Unit]\n"
              "Description=100%% proxy\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              R"(ExecStart="/opt/my \"odd\" dir\\x/50%%/OrvoWolProxy")"
              "\n");
}

TEST_F(ServiceManagerTest, ExistingUnitIsNeverOverwritten) {
    root.writeFile(kUnit, "someone else's unit");
    EXPECT_EQ(manager.createService(kName, kDisplayName, "/usr/bin/OrvoWolProxy"), EEXIST);
    EXPECT_EQ(root.readFile(kUnit), "someone else's unit");
}

TEST_F(ServiceManagerTest, RejectsTextsAUnitCannotHold) {
    const struct {
        const char* name;
        std::string service;
        std::string displayName;
        std::string path;
    } rows[] = {
        {"empty name", "", kDisplayName, "/usr/bin/x"},
        {"name with a slash", "../x", kDisplayName, "/usr/bin/x"},
        {"template name", "x@y", kDisplayName, "/usr/bin/x"},
        {"line end in the description", kName, "x\n[Service]\nUser=nobody", "/usr/bin/x"},
        {"description continuing the line", kName, "x\\", "/usr/bin/x"},
        {"line end in the path", kName, kDisplayName, "/usr/bin/x\nExecStartPre=/bin/false"},
        {"relative path", kName, kDisplayName, "bin/x"},
        {"empty path", kName, kDisplayName, ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(manager.createService(row.service, row.displayName, row.path), EINVAL) << row.name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(root.file(kUnitFolder)));
}

TEST_F(ServiceManagerTest, DeletesTheUnit) {
    ASSERT_EQ(manager.createService(kName, kDisplayName, "/usr/bin/x"), 0);
    EXPECT_EQ(manager.deleteService(kName), 0);
    EXPECT_FALSE(root.readFile(kUnit).has_value());
    EXPECT_EQ(manager.openService(kName), ENOENT);
    EXPECT_EQ(manager.deleteService(kName), ENOENT);
}

TEST_F(ServiceManagerTest, ADirectoryIsNoInstalledService) {
    std::filesystem::create_directories(root.file(kUnit));
    EXPECT_EQ(manager.openService(kName), ENOENT);
}

TEST(ServiceManagerOpenTest, UnitFolderMustBeADirectory) {
    const TempRoot root;
    ServiceManager manager;
    EXPECT_EQ(manager.open(), ENOENT);
    EXPECT_EQ(manager.createService(kName, kDisplayName, "/usr/bin/x"), EBADF);
    root.writeFile(kUnitFolder, "a file where the folder should be");
    EXPECT_EQ(manager.open(), ENOTDIR);
    ::setenv("QUENMARK_ROOT", "relative/root", 1);
    EXPECT_EQ(manager.open(), EINVAL);
}

}  // namespace
