/*
 * Runs the built program as a separate process in a fresh machine root and checks its exit code,
 * stdout, stderr and the files it leaves behind. The tests cover the usage text, validation and
 * writing of the --config port, --install and --uninstall with their unit file, and registration
 * of the event source. The rows show that option names match without regard to case. Rows in one
 * loop share a single root, so files written by one row are still there for the next.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "tests/e2e/E2eSupport.hpp"
#include "tests/support/ServiceUnit.hpp"

namespace quenmark::test {
namespace {

using ProgramCommandLineTest = E2eTest;

// Each case exits with 0 and prints the usage text to stdout; "install" without dashes is not
// taken as the option.
TEST_F(ProgramCommandLineTest, PrintsTheUsageForNoArgumentAHelpRequestAndAnUnknownOption) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } rows[] = {
        // Outside the service manager the dispatcher fails at once and the program ends.
        {"no argument", {}},
        {"help", {"--help"}},
        {"unknown", {"--start"}},
        {"option without dashes", {"install"}},
    };
    for (const auto& row : rows) {
        const auto result = run(row.arguments);
        EXPECT_EQ(result.exitCode, 0) << row.name << "\n" << result.standardError;
        EXPECT_EQ(result.standardOutput, kUsage) << row.name;
        EXPECT_EQ(result.standardError, "") << row.name;
    }
}

// Case differs between rows, and "08444" gives 8444, so leading zeros do not change the value.
// Each row overwrites the port written by the row before it.
TEST_F(ProgramCommandLineTest, ConfigWritesAPortFromOneTo65535) {
    const struct {
        const char* option;
        const char* number;
        int port;
    } rows[] = {
        {"--config", "8443", 8443},
        {"--CONFIG", "1", 1},
        {"--Config", "65535", 65535},
        {"--config", "08444", 8444},
    };
    for (const auto& row : rows) {
        const auto result = run({row.option, row.number});
        EXPECT_EQ(result.exitCode, 0) << row.number << "\n" << result.standardError;
        EXPECT_EQ(result.standardOutput, "Config written!\n") << row.number << "\n" << result.standardError;
        EXPECT_EQ(configuredPort(), row.port) << row.option << " " << row.number;
    }
}

// A port that is not what was written would silently move the service (0: a
// random port at the next start).
TEST_F(ProgramCommandLineTest, ConfigRefusesAPortOutsideTheRangeAndWritesNothing) {
    // A known file is written first so that any change can be detected. Every refused number must
    // leave the file byte for byte as it was.
    writeConfig(1444, 9);
    const auto before = root.readFile(kConfigFile);
    for (const char* number : {"abc", "0", "70000", "-1", "65536", "+1445abc", "99999999999999999999"}) {
        const auto result = run({"--config", number});
        EXPECT_EQ(result.exitCode, 0) << number;
        EXPECT_EQ(result.standardOutput, "Error: the port must be a number from 1 to 65535\n") << "'" << number << "'";
        EXPECT_EQ(result.standardError, "") << number;
        EXPECT_EQ(root.readFile(kConfigFile), before) << number;
    }
}

// Without its folder the file used to land in the working directory, and the
// command said "Config written!".
TEST_F(ProgramCommandLineTest, ConfigWritesNothingWhenTheDataFolderCannotBeMade) {
    // Each row breaks the folder tree in its own way and expects its error text somewhere in
    // stderr.
    const struct {
        const char* name;
        void (*breakRoot)(const TempRoot&);
        const char* error;
    } rows[] = {
        {"no application-data folder", [](const TempRoot& r) { boost::filesystem::remove_all(r.file("var/lib")); },
         "SHGetFolderPathW for CSIDL_COMMON_APPDATA failed!"},
        {"a file where the folder belongs", [](const TempRoot& r) { r.writeFile("var/lib/Quenmark", "not a folder"); },
         "Cannot create folder "},
    };
    for (const auto& row : rows) {
        // var/lib is rebuilt before each row so that one row's damage does not affect the next.
        boost::filesystem::remove_all(root.file("var/lib"));
        boost::filesystem::create_directories(root.file("var/lib"));
        row.breakRoot(root);
        const auto result = run({"--config", "8443"});
        EXPECT_EQ(result.exitCode, 0) << row.name;
        EXPECT_EQ(result.standardOutput, "") << row.name;
        EXPECT_NE(result.standardError.find(row.error), std::string::npos) << row.name << "\n" << result.standardError;
        // The path is relative to the root, which is also the program's working directory, so this
        // checks that nothing was written there.
        EXPECT_FALSE(root.readFile("OrvoWOLProxy.cfg")) << row.name << ": written into the working directory";
    }
}

TEST_F(ProgramCommandLineTest, ConfigKeepsTheOtherSettingsOfAnExistingFile) {
    // wolPort 7 must survive a change of the port alone.
    writeConfig(1444, 7);
    const auto result = run({"--config", "9443"});
    EXPECT_EQ(result.standardOutput, "Config written!\n") << result.standardError;
    EXPECT_EQ(configuredPort(), 9443);
    EXPECT_NE(root.readFile(kConfigFile).value_or("").find("<wolPort>7</wolPort>"), std::string::npos);
}

TEST_F(ProgramCommandLineTest, ConfigWithoutANumberSaysThePortIsMissing) {
    const auto result = run({"--config"});
    EXPECT_EQ(result.exitCode, 0);
    // The missing-port message is followed by the usage text on stdout.
    EXPECT_EQ(result.standardOutput, std::string("Error: port missing\n") + kUsage);
    EXPECT_FALSE(root.readFile(kConfigFile)) << "nothing is written";
}

TEST_F(ProgramCommandLineTest, InstallAndUninstallTwice) {
    boost::filesystem::create_directories(root.file("etc/systemd/system"));
    const struct {
        const char* option;
        const char* standardOutput;
        const char* standardError;
        bool unitAfterwards;
    } rows[] = {
        {"--install", "orvowebservices-wolproxy installed!\n", "", true},
        {"--INSTALL", "", "fail to install orvowebservices-wolproxy\n", true},
        {"--uninstall", "orvowebservices-wolproxy uninstalled!\n", "", false},
        {"--Uninstall", "", "fail to uninstall, cant open service!\n", false},
    };
    // The rows run in order against the same root: the second install meets the unit from the
    // first, and the second uninstall finds none.
    for (const auto& row : rows) {
        const auto result = run({row.option});
        EXPECT_EQ(result.exitCode, 0) << row.option;
        EXPECT_EQ(result.standardOutput, row.standardOutput) << row.option;
        EXPECT_EQ(result.standardError, row.standardError) << row.option;
        EXPECT_EQ(root.readFile(kServiceUnitFile).has_value(), row.unitAfterwards) << row.option;
        if (row.unitAfterwards) {
            const auto unit = root.readFile(kServiceUnitFile).value_or("");
            EXPECT_NE(unit.find("Description=Quenmark Orvo WebServices Wake On Lan Proxy\n"), std::string::npos)
                << unit;
            EXPECT_NE(unit.find("Type=notify\n"), std::string::npos) << unit;
            // The unit's ExecStart is compared with the resolved path of the program, not with
            // kProgram as given.
            const auto program = boost::filesystem::canonical(kProgram).string();
            EXPECT_NE(unit.find("ExecStart=\"" + program + "\"\n"), std::string::npos) << unit;
        }
    }
}

// Without etc/systemd/system, install fails, and uninstall reports missing user rights, as in
// ServiceInstallTest.
TEST_F(ProgramCommandLineTest, InstallWithoutTheUnitFolderFails) {
    const auto result = run({"--install"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardError, "fail to install orvowebservices-wolproxy\n");
    const auto uninstall = run({"--uninstall"});
    EXPECT_EQ(uninstall.standardError, "fail to uninstall, not enough user rights!\n");
}

TEST_F(ProgramCommandLineTest, EveryRunRegistersTheEventSource) {
    // Even a run that only prints the usage registers the source.
    run({"--help"});
    const auto value = root.readFile(
        "var/lib/quenmark/registry/SYSTEM/CurrentControlSet/Services/EventLog/Application/OrvoWebServicesWOLProxy/"
        "EventMessageFile");
    ASSERT_TRUE(value);
    // The value is REG_EXPAND_SZ data: the resolved program path followed by one NUL.
    EXPECT_EQ(*value, "REG_EXPAND_SZ\n" + boost::filesystem::canonical(kProgram).string() + std::string(1, '\0'));
}

}  // namespace
}  // namespace quenmark::test
