/*
 * Tests the process-wide AppContextOrvoWolProxy instance, reached through context(). They cover
 * directory setup, the install directory taken from the registry, the OS name that is kept once
 * read, fileExists, random strings and the default port. Tests that check paths create a
 * test::TempRoot first and compare results against root.file paths. A TempRoot made with false has
 * no var folder, which is how the missing application data folder is simulated.
 */
#include <gtest/gtest.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/logger.h>

#include <boost/filesystem.hpp>
#include <set>

#include "common/platform/Registry.hpp"
#include "common/platform/SystemInfo.hpp"
#include "tests/support/TempRoot.hpp"
#include "wolproxy/include/appcontext/AppContextOrvoWolProxy.hpp"
#include "wolproxy/include/appcontext/FileSystemOperations.hpp"

namespace quenmark::pelorvowebservices {
namespace {

AppContextOrvoWolProxy& context() { return AppContextOrvoWolProxy::instance(); }

// Wraps initDirectories in gtest's stderr capture, which must be closed by GetCapturedStderr. The
// result comes back through the out parameter, so failing asserts can print the messages.
std::string initDirectoriesErrors(bool& result) {
    testing::internal::CaptureStderr();
    result = context().initDirectories();
    return testing::internal::GetCapturedStderr();
}

TEST(AppContextOrvoWolProxyTest, ConstructionLogsToTheConsoleBeforeAnyConfiguration) {
    auto root = log4cplus::Logger::getRoot();
    EXPECT_FALSE(context().getServerConfig());
    const auto appenders = root.getAllAppenders();
    ASSERT_EQ(appenders.size(), 1u);
    EXPECT_EQ(appenders[0]->getName(), "Standard Console Appender");
    // 20000 is log4cplus's INFO level.
    EXPECT_EQ(root.getLogLevel(), 20000);
    EXPECT_TRUE(context().getConsoleAppenderConfig().isEnabled());
}

TEST(AppContextOrvoWolProxyTest, InitDirectoriesCreatesTheConfigurationAndLogDirectories) {
    const test::TempRoot root;
    bool result = false;
    const auto errors = initDirectoriesErrors(result);
    ASSERT_TRUE(result) << errors;
    EXPECT_EQ(context().getConfigDirectory(), root.file("var/lib/Quenmark/OrvoWOLProxy/"));
    EXPECT_EQ(context().getLogDirectory(), root.file("var/lib/Quenmark/OrvoWOLProxy/log/"));
    EXPECT_TRUE(boost::filesystem::is_directory(context().getLogDirectory()));
    EXPECT_EQ(context().getConfigFilePath(), root.file("var/lib/Quenmark/OrvoWOLProxy/OrvoWOLProxy.cfg"));
    // getConfigFileName joins the directory and the name with an extra '/', so the double slash is
    // expected here, unlike in getConfigFilePath.
    EXPECT_EQ(context().getConfigFileName(), root.file("var/lib/Quenmark/OrvoWOLProxy//OrvoWOLProxy.cfg"));
    // Without the registry value the executable's own directory is used.
    const auto executable = platform::executablePath();
    // Adding 1 to rfind('/') keeps the trailing slash: "/usr/bin/app" gives "/usr/bin/".
    EXPECT_EQ(context().getInstallDirectory(), executable.substr(0, executable.rfind('/') + 1));
    // A second run finds everything in place.
    EXPECT_TRUE(context().initDirectories());
}

TEST(AppContextOrvoWolProxyTest, MissingApplicationDataFolderFailsWithItsErrorNumber) {
    const test::TempRoot root(false);
    bool result = true;
    const auto errors = initDirectoriesErrors(result);
    EXPECT_FALSE(result);
    EXPECT_EQ(errors, "SHGetFolderPathW for CSIDL_COMMON_APPDATA failed! Error was: 0x2\n");
    EXPECT_FALSE(boost::filesystem::exists(root.file("var")));
}

TEST(AppContextOrvoWolProxyTest, UncreatableConfigurationDirectoryFails) {
    const test::TempRoot root;
    // A plain file at var/lib/Quenmark makes creating the folder beneath it fail. find is used
    // because the system's error text after "Error was: " varies.
    root.writeFile("var/lib/Quenmark", "a file where a folder belongs");
    bool result = true;
    const auto errors = initDirectoriesErrors(result);
    EXPECT_FALSE(result);
    EXPECT_NE(
        errors.find("Error while creating directory " + root.file("var/lib/Quenmark/OrvoWOLProxy/") + ". Error was: "),
        std::string::npos)
        << errors;
    EXPECT_NE(errors.find("Cannot create folder " + root.file("var/lib/Quenmark/OrvoWOLProxy/") + "!"),
              std::string::npos)
        << errors;
}

void setInstallDir(const std::string& value) {
    platform::RegistryKey key;
    // An ASSERT in this void helper only returns from the helper, and the calling test goes on.
    // Both registry calls are expected to return 0.
    ASSERT_EQ(platform::regCreateKey("Software\\Quenmark\\OrvoWOLProxy\\", key), 0);
    ASSERT_EQ(platform::regSetStringValue(key, "InstallDir", platform::REG_SZ, value), 0);
    platform::regCloseKey(key);
}

TEST(AppContextOrvoWolProxyTest, InstallDirectoryComesFromTheRegistryValue) {
    const auto executable = platform::executablePath();
    const auto executableDirectory = executable.substr(0, executable.rfind('/') + 1);
    const struct {
        const char* value;
        std::string installDirectory;
    } rows[] = {
        {"/opt/orvo", "/opt/orvo/"},
        {"/opt/orvo/", "/opt/orvo/"},
        {"", executableDirectory},
    };
    // Each row gets a fresh TempRoot. The rows show that a missing trailing slash is added exactly
    // once, and that an empty value falls back to the executable's directory.
    for (const auto& row : rows) {
        const test::TempRoot root;
        setInstallDir(row.value);
        ASSERT_TRUE(context().initDirectories()) << row.value;
        EXPECT_EQ(context().getInstallDirectory(), row.installDirectory) << "value: '" << row.value << "'";
    }
}

TEST(AppContextOrvoWolProxyTest, ProductNameIsReadUntilItIsKnown) {
    const test::TempRoot root;
    // The first read with no os-release file gives "". Stderr is captured and dropped so any
    // message from that read stays out of the output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(context().getWindowsVersion(), "");
    testing::internal::GetCapturedStderr();
    root.writeFile("etc/os-release", "PRETTY_NAME=\"Debian A\"\n");
    EXPECT_EQ(context().getWindowsVersion(), "Debian A");
    root.writeFile("etc/os-release", "PRETTY_NAME=\"Debian B\"\n");
    // Once a name has been read it is kept, and the changed file is not read again.
    EXPECT_EQ(context().getWindowsVersion(), "Debian A");
    // ServerConfig reports the same kept name as its OS version.
    const data::wolproxy::ServerConfig config(1, "", 0, true, 1, 1, false, false, false, true, 9);
    EXPECT_EQ(config.getOsVersion(), "Debian A");
}

TEST(AppContextOrvoWolProxyTest, FileExistsForAnyKindOfObject) {
    const test::TempRoot root;
    root.writeFile("file", "");
    EXPECT_TRUE(fileExists(root.file("file")));
    EXPECT_TRUE(fileExists(root.file("var")));
    EXPECT_FALSE(fileExists(root.file("missing")));
    EXPECT_FALSE(fileExists(""));
}

TEST(AppContextOrvoWolProxyTest, RandomStringsUseDigitsAndLatinLetters) {
    // A length of 0 gives an empty string.
    EXPECT_EQ(context().generateRandomString(0), "");
    const auto text = context().generateRandomString(2000);
    ASSERT_EQ(text.size(), 2000u);
    const std::set<char> distinct(text.begin(), text.end());
    for (const char c : distinct) {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) << c;
    }
    // 2000 uniform draws from 62 characters miss one with a chance far below 1e-10.
    EXPECT_EQ(distinct.size(), 62u);
}

TEST(AppContextOrvoWolProxyTest, PortIsZeroWithoutConfiguration) {
    // getPort stays 0 until a configuration is loaded; loadStandardConfig sets the standard port
    // 1444.
    EXPECT_EQ(context().getPort(), 0);
    context().loadStandardConfig();
    EXPECT_EQ(context().getPort(), 1444);
}

}  // namespace
}  // namespace quenmark::pelorvowebservices
