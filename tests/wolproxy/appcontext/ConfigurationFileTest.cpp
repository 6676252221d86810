/*
 * Tests how the singleton context writes, loads, rewrites and port-updates its server
 * configuration file under a temporary root. A successful load stores the configuration and
 * rewrites the file with a fresh lastUpdated time. A failed load logs one ERROR line, keeps that
 * line as the error message and leaves the file as it was. saveServerConfig writes the
 * configuration the context holds, while updateConfigPort edits the port of the file on disk
 * without storing anything. The regex helpers normalize or take apart the written text, and two
 * log captures, one per named logger, count the context's and the converter's messages separately.
 */
#include <gtest/gtest.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <ctime>
#include <regex>

#include "tests/support/FileSizeLimit.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempRoot.hpp"
#include "wolproxy/include/appcontext/AppContextOrvoWolProxy.hpp"

namespace quenmark::pelorvowebservices {
namespace {

using data::wolproxy::ServerConfig;

// Relative to the temporary root. SetUp checks that the context's own config path is this file.
constexpr const char* kConfigFile = "var/lib/Quenmark/OrvoWOLProxy/OrvoWOLProxy.cfg";

// The standard file, with "@" in place of the time of writing.
constexpr const char* kStandardFile = R"(<?xml version="1.0" encoding="utf-8"?>
<server version="1">
    <port>1444</port>
    <wolPort>9</wolPort>
    <lastUpdated>@</lastUpdated>
    <enableTLSv1_1>true</enableTLSv1_1>
    <enableTLSv1_2>true</enableTLSv1_2>
    <config>
        <logging>
            <logLevel>20000</logLevel>
            <console>
                <layout>log4cplus::PatternLayout</layout>
                <conversationPattern>%d{%Y.%m.%d %H:%M:%S.%q} %-15.15c %-5.5p - %m%n</conversationPattern>
                <enabled>false</enabled>
            </console>
            <dailyrollingfile>
                <layout>log4cplus::PatternLayout</layout>
                <conversationPattern>%d{%Y.%m.%d %H:%M:%S.%q} %-15.15c %-5.5p - %m%n</conversationPattern>
                <enabled>false</enabled>
                <filename>OrvoWebServices.log</filename>
                <maxBackupIndex>10</maxBackupIndex>
                <schedule>3</schedule>
            </dailyrollingfile>
            <file>
                <layout>log4cplus::PatternLayout</layout>
                <conversationPattern>%d{%Y.%m.%d %H:%M:%S.%q} %-15.15c %-5.5p - %m%n</conversationPattern>
                <enabled>false</enabled>
                <filename>OrvoWebServices.log</filename>
            </file>
            <rollingfile>
                <layout>log4cplus::PatternLayout</layout>
                <conversationPattern>%d{%Y.%m.%d %H:%M:%S.%q} %-15.15c %-5.5p - %m%n</conversationPattern>
                <enabled>false</enabled>
                <filename>OrvoWebServices.log</filename>
                <maxBackupIndex>10</maxBackupIndex>
                <maxFileSize>10485760</maxFileSize>
            </rollingfile>
            <win32debug>
                <layout>log4cplus::PatternLayout</layout>
                <conversationPattern>%d{%Y.%m.%d %H:%M:%S.%q} %-15.15c %-5.5p - %m%n</conversationPattern>
                <enabled>false</enabled>
            </win32debug>
        </logging>
    </config>
</server>
)";

// Reads the first lastUpdated value. It returns -1 when the element is absent, which then fails
// the EXPECT_GE checks against the current time.
std::int64_t lastUpdatedIn(const std::string& file) {
    std::smatch match;
    if (!std::regex_search(file, match, std::regex("<lastUpdated>(-?[0-9]+)</lastUpdated>"))) {
        return -1;
    }
    return std::stoll(match[1]);
}

// Replaces the time with "@" so a written file can be compared with kStandardFile character for
// character.
std::string withoutLastUpdated(const std::string& file) {
    return std::regex_replace(file, std::regex("<lastUpdated>-?[0-9]+</lastUpdated>"), "<lastUpdated>@</lastUpdated>");
}

// Collects the names of elements that start a line indented by exactly four spaces, which are the
// children of server in the writer's layout. For example, "<port>" is collected, but "<logging>",
// indented by eight spaces, is not.
std::vector<std::string> serverElements(const std::string& file) {
    std::vector<std::string> names;
    // The class after the name accepts a space, ">" or "/", so "<x attr=...>", "<x>" and "<x/>"
    // all match.
    const std::regex element("\n    <([A-Za-z_0-9]+)[ >/]");
    for (auto it = std::sregex_iterator(file.begin(), file.end(), element); it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1]);
    }
    return names;
}

class ConfigurationFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Creates the context's directories under this test's root first.
        ASSERT_TRUE(context.initDirectories());
        path = context.getConfigFilePath();
        // Pins the path the context uses to the file the helpers read and write.
        ASSERT_EQ(path, root.file(kConfigFile));
        // Separate captures on the two named loggers, so the context's and the converter's
        // messages are counted apart.
        appcontextLogs.attach("appcontext");
        converterLogs.attach("ServerConfigConverter");
    }
    // Removes every root appender, including any a load configured, so the next test starts with
    // none.
    void TearDown() override { log4cplus::Logger::getRoot().removeAllAppenders(); }

    // "<missing>" stands in for an absent file so that comparisons fail readably.
    std::string configFile() const { return root.readFile(kConfigFile).value_or("<missing>"); }
    // The default attribute gives a versioned root. Passing "" gives a root element with no
    // version.
    void writeConfig(const std::string& serverChildren, const std::string& attributes = " version=\"1\"") const {
        root.writeFile(kConfigFile,
                       "<?xml version=\"1.0\"?>\n<server" + attributes + ">" + serverChildren + "</server>");
    }

    test::TempRoot root;
    // The process-wide singleton, so state set here can be seen by the next test.
    AppContextOrvoWolProxy& context = AppContextOrvoWolProxy::instance();
    std::string path;
    test::LogCapture appcontextLogs;
    test::LogCapture converterLogs;
};

TEST_F(ConfigurationFileTest, StandardConfigurationIsWrittenExactly) {
    // Taken before saving, so the written time must lie between this value and the time after
    // writing.
    const auto before = std::time(nullptr);
    context.loadStandardConfig();
    ASSERT_TRUE(context.saveServerConfig(path));
    const auto file = configFile();
    // Apart from the time, the saved standard file matches the expected text exactly.
    EXPECT_EQ(withoutLastUpdated(file), kStandardFile);
    EXPECT_GE(lastUpdatedIn(file), before);
    EXPECT_LE(lastUpdatedIn(file), std::time(nullptr));
}

// The start-up sequence for a machine without a configuration file.
TEST_F(ConfigurationFileTest, MissingFileIsCreatedWithStandardValuesAndLoaded) {
    context.loadStandardConfig();
    const auto standard = context.getServerConfig();
    ASSERT_TRUE(context.saveServerConfig(path));
    ASSERT_TRUE(context.loadServerConfig(path)) << appcontextLogs.dump();
    // The loaded file carries the standard configuration's time, so it is not stored again.
    EXPECT_EQ(context.getServerConfig(), standard);
    // The standard configuration's port, as written into kStandardFile.
    EXPECT_EQ(standard->getPort(), 1444);
    EXPECT_TRUE(standard->isTLSv1_1Enabled());
    EXPECT_TRUE(standard->isTLSv1_2Enabled());
    // No converter warnings, because the saved standard file holds every setting the reader looks
    // for.
    EXPECT_EQ(converterLogs.count(log4cplus::WARN_LOG_LEVEL, "not found"), 0u) << converterLogs.dump();
    // A successful load also sets up logging from the file.
    EXPECT_TRUE(context.isLoggingConfigured());
}

TEST_F(ConfigurationFileTest, FileWithOnlyTheServerElementIsCompletedAndRewritten) {
    // A bare root element with no version and no settings.
    root.writeFile(kConfigFile, "<server/>");
    const auto before = std::time(nullptr);
    ASSERT_TRUE(context.loadServerConfig(path)) << appcontextLogs.dump();

    EXPECT_EQ(appcontextLogs.count(log4cplus::WARN_LOG_LEVEL,
                                   " No version found in element 'server' in the Orvo WebServices config file "
                                   "assuming version 1"),
              1u)
        << appcontextLogs.dump();
    // Each missing setting is reported by the converter, and the load still succeeds.
    EXPECT_EQ(converterLogs.count(log4cplus::WARN_LOG_LEVEL, " setting server.port not found."), 1u);
    EXPECT_EQ(converterLogs.count(log4cplus::WARN_LOG_LEVEL, " setting server.m_wolPort not found."), 1u);

    const auto config = context.getServerConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->getPort(), 1444);
    EXPECT_EQ(config->getWolPort(), 9);
    // Settings absent from the file take the converter's defaults, which leave TLS 1.1 and 1.2
    // off, unlike the standard file.
    EXPECT_FALSE(config->isTLSv1_1Enabled());
    EXPECT_FALSE(config->isTLSv1_2Enabled());
    EXPECT_TRUE(config->isTLSv1_3Enabled());
    EXPECT_GE(config->getLastUpdated(), before);

    const auto file = configFile();
    EXPECT_NE(file.find("<server version=\"1\">"), std::string::npos) << file;
    // Only these four elements are written back, and no TLS switches, unlike the standard file.
    EXPECT_EQ(serverElements(file), (std::vector<std::string>{"port", "wolPort", "lastUpdated", "config"})) << file;
    // The time in the file is the one stored with the configuration.
    EXPECT_EQ(lastUpdatedIn(file), config->getLastUpdated());
}

TEST_F(ConfigurationFileTest, EveryLoadRewritesTheFileWithANewTime) {
    // The comment and the unknown element both contain "dropped", so a single search shows neither
    // survives, while the known cipher element does.
    writeConfig(
        "<!-- dropped --><port>8443</port><wolPort>7</wolPort><lastUpdated>1000</lastUpdated>"
        "<unknown>dropped</unknown><cipher>HIGH</cipher>");
    const auto before = std::time(nullptr);
    ASSERT_TRUE(context.loadServerConfig(path)) << appcontextLogs.dump();
    const auto file = configFile();
    // The 1000 from the file is replaced by a time no earlier than before.
    EXPECT_GE(lastUpdatedIn(file), before) << file;
    EXPECT_EQ(file.find("dropped"), std::string::npos) << file;
    EXPECT_NE(file.find("<cipher>HIGH</cipher>"), std::string::npos) << file;
    EXPECT_NE(file.find("<port>8443</port>"), std::string::npos) << file;
    EXPECT_EQ(context.getServerConfig()->getWolPort(), 7);
}

// The reason names what to mend, and is what a failed start gives as its own.
TEST_F(ConfigurationFileTest, UnreadableFilesFailTheLoadAndStayAsTheyAre) {
    // Shared endings of the reasons for 16-bit and 64-bit unsigned fields.
    const std::string unsigned16 = "which is not a number from 0 to 65535";
    const std::string unsigned64 = "which is not a number from 0 to 18446744073709551615";
    const struct {
        const char* name;
        const char* content;  // nullptr: no file
        std::string reason;   // the end of the exception's text, when it is ours
    } rows[] = {
        {"port out of range", "<server version=\"1\"><port>70000</port></server>",
         "element 'server.port' holds '70000', " + unsigned16},
        {"port not a number", "<server version=\"1\"><port>abc</port></server>",
         "element 'server.port' holds 'abc', " + unsigned16},
        {"negative port", "<server version=\"1\"><port>-1</port></server>",
         "element 'server.port' holds '-1', " + unsigned16},
        {"empty port", "<server version=\"1\"><port></port></server>", "element 'server.port' holds '', " + unsigned16},
        {"wolPort not a number", "<server version=\"1\"><wolPort>nine</wolPort></server>",
         "element 'server.wolPort' holds 'nine', " + unsigned16},
        {"lastUpdated not a number", "<server version=\"1\"><lastUpdated>now</lastUpdated></server>",
         "element 'server.lastUpdated' holds 'now', which is not a whole number from -9223372036854775808 to "
         "9223372036854775807"},
        {"read limits not a switch", "<server version=\"1\"><httpUseReadLimits>on</httpUseReadLimits></server>",
         "element 'server.httpUseReadLimits' holds 'on', which is not true, false, 1 or 0"},
        {"header limit with a tab inside",
         "<server version=\"1\"><httpMaxHeaderSize>4\t096</httpMaxHeaderSize></server>",
         "element 'server.httpMaxHeaderSize' holds '4\\t096', " + unsigned64},
        {"payload limit as exponent", "<server version=\"1\"><httpMaxPayloadSize>1e6</httpMaxPayloadSize></server>",
         "element 'server.httpMaxPayloadSize' holds '1e6', " + unsigned64},
        {"version not a number", "<server version=\"one\"/>",
         "attribute 'version' of element 'server' holds 'one', which is not a number from 0 to 4294967295"},
        {"malformed XML", "<server><port>1</server>", ""},
        {"missing file", nullptr, ""},
        // What the rewrite would write raw, and no later start could read.
        {"NUL in a value", "<server version=\"1\"><cipher>a&#0;b</cipher></server>", ""},
        {"escape in the logging section",
         "<server version=\"1\"><config><logging><console><conversationPattern>&#27;[2J%m%n"
         "</conversationPattern></console></logging></config></server>",
         ""},
        {"non-character in a value", "<server version=\"1\"><cipher>&#xFFFF;</cipher></server>", ""},
        {"control character in an attribute", "<server version=\"1\" note=\"&#1;\"/>", ""},
    };
    for (const auto& row : rows) {
        // Removes whatever the previous row left, so a nullptr row really has no file.
        boost::filesystem::remove(path);
        if (row.content != nullptr) {
            root.writeFile(kConfigFile, row.content);
        }
        appcontextLogs.clear();
        EXPECT_FALSE(context.loadServerConfig(path)) << row.name;
        // Collects events containing this prefix at any level. Exactly one is required, and its
        // level is checked below.
        const auto errors = appcontextLogs.matching("Got exception while reading file '" + path + "' Exception was :");
        ASSERT_EQ(errors.size(), 1u) << row.name << "\n" << appcontextLogs.dump();
        EXPECT_EQ(errors[0].level, log4cplus::ERROR_LOG_LEVEL) << row.name;
        const auto& line = errors[0].message;
        // Compares the tail of the message with reason, and min keeps substr in range. An empty
        // reason compares an empty tail, so such rows only require the one error line.
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), row.reason.size())), row.reason) << row.name;
        // The context's error message is the whole logged line.
        EXPECT_EQ(context.getErrorMessage(), line) << row.name;
        // The file is left byte for byte as it was, or still absent.
        EXPECT_EQ(root.readFile(kConfigFile), row.content ? std::optional<std::string>(row.content) : std::nullopt)
            << row.name;
        // No configuration is stored after a failed load.
        EXPECT_FALSE(context.getServerConfig()) << row.name;
    }
}

// Tab, line feed and carriage return are XML text: they survive the rewrite.
TEST_F(ConfigurationFileTest, WhatTheRewriteWritesReadsBack) {
    // Tab, carriage return and line feed are given as character references inside the cipher
    // value.
    writeConfig("<cipher>HIGH&#9;:&#13;&#10;!LOW</cipher>");
    ASSERT_TRUE(context.loadServerConfig(path)) << appcontextLogs.dump();
    EXPECT_EQ(context.getServerConfig()->getCipher(), "HIGH\t:\r\n!LOW");
    // Kept so it can be printed if the second load fails.
    const auto rewritten = configFile();
    ASSERT_TRUE(context.loadServerConfig(path)) << appcontextLogs.dump() << rewritten;
    // The value survives a write and a second read unchanged.
    EXPECT_EQ(context.getServerConfig()->getCipher(), "HIGH\t:\r\n!LOW");
}

// A folder or a FIFO at the path is a file that cannot be opened; the FIFO
// used to block the start for good.
TEST_F(ConfigurationFileTest, OnlyARegularFileIsReadAsTheConfiguration) {
    ASSERT_TRUE(boost::filesystem::create_directory(path));
    EXPECT_FALSE(context.loadServerConfig(path));
    EXPECT_EQ(
        appcontextLogs.count(log4cplus::ERROR_LOG_LEVEL, "Exception was :cannot open '" + path + "': Is a directory"),
        1u)
        << appcontextLogs.dump();
    // A port update also refuses the folder and leaves it in place.
    EXPECT_FALSE(context.updateConfigPort(8443));
    EXPECT_TRUE(boost::filesystem::is_directory(path));

    boost::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // A FIFO at the path fails the load as well, and the call returns.
    EXPECT_FALSE(context.loadServerConfig(path));
    EXPECT_FALSE(context.updateConfigPort(8443));
    // Neither failed load stores a configuration.
    EXPECT_FALSE(context.getServerConfig());
}

// An administrator who keeps the file elsewhere and links it in keeps the link.
TEST_F(ConfigurationFileTest, RewriteThroughASymbolicLinkKeepsTheLink) {
    const std::string target =
        root.writeFile("etc/orvo/OrvoWOLProxy.cfg", "<server version=\"1\"><port>1000</port></server>");
    // The config path becomes a symbolic link to a file outside the config folder.
    boost::filesystem::create_symlink(target, path);
    ASSERT_TRUE(context.loadServerConfig(path)) << appcontextLogs.dump();
    // The rewrite during the load replaced the target's content, not the link itself.
    EXPECT_TRUE(boost::filesystem::is_symlink(path));
    EXPECT_NE(root.readFile("etc/orvo/OrvoWOLProxy.cfg").value_or("").find("<lastUpdated>"), std::string::npos);
    // A port update also writes through the link into the target file.
    ASSERT_TRUE(context.updateConfigPort(8443));
    EXPECT_TRUE(boost::filesystem::is_symlink(path));
    EXPECT_NE(root.readFile("etc/orvo/OrvoWOLProxy.cfg").value_or("").find("<port>8443</port>"), std::string::npos);
}

TEST_F(ConfigurationFileTest, LaterConfigurationKeepsReadLimitsAndWolPort) {
    writeConfig("<port>1000</port><wolPort>7</wolPort><httpMaxHeaderSize>100</httpMaxHeaderSize>");
    ASSERT_TRUE(context.loadServerConfig(path));

    // A newer configuration that differs from the loaded one in every field shown.
    auto next = std::make_shared<ServerConfig>();
    next->setPort(2000);
    next->setWolPort(8);
    next->setMaxHeaderSize(200);
    next->setMaxPayloadSize(300);
    next->setUseHttpReadLimits(false);
    next->setLastUpdated(5);
    const auto before = std::time(nullptr);
    // Storing it takes the new port, keeps the wolPort and HTTP read limits of the current
    // configuration, and stamps the current time.
    context.setServerConfig(next);

    const auto stored = context.getServerConfig();
    EXPECT_EQ(stored->getPort(), 2000);
    EXPECT_EQ(stored->getWolPort(), 7);
    EXPECT_EQ(stored->getMaxHeaderSize(), 100u);
    EXPECT_EQ(stored->getMaxPayloadSize(), ServerConfig::kStandardMaxPayloadSize);
    EXPECT_TRUE(stored->useHttpReadLimits());
    // The time 5 set on next is not kept.
    EXPECT_GE(stored->getLastUpdated(), before);
    const auto file = configFile();
    // The stored configuration is also written to the file.
    EXPECT_NE(file.find("<port>2000</port>"), std::string::npos) << file;
    EXPECT_NE(file.find("<wolPort>7</wolPort>"), std::string::npos) << file;
}

TEST_F(ConfigurationFileTest, ConfigurationWithTheCurrentTimeIsIgnored) {
    writeConfig("<port>1000</port>");
    ASSERT_TRUE(context.loadServerConfig(path));
    const auto current = context.getServerConfig();
    const auto fileBefore = configFile();

    // A copy keeps the stored configuration's lastUpdated, and with it the port change is expected
    // to be ignored.
    auto same = std::make_shared<ServerConfig>(*current);
    same->setPort(3000);
    context.setServerConfig(same);
    // A null configuration is ignored as well.
    context.setServerConfig(nullptr);
    EXPECT_EQ(context.getServerConfig(), current);
    // Neither call rewrote the file.
    EXPECT_EQ(configFile(), fileBefore);
}

// The file is replaced only once its new content is on disk: a write that
// fails half-way leaves the old file as it was.
TEST_F(ConfigurationFileTest, FailedWriteLeavesTheOldFileUntouched) {
    writeConfig("<port>1000</port><lastUpdated>1</lastUpdated>");
    const auto original = configFile();
    // Caps file size while limit is in scope. The original size plus 100 bytes fits the old file
    // but not the full rewritten one, as the "File too large" error below shows.
    const test::FileSizeLimit limit(original.size() + 100);

    ASSERT_TRUE(context.loadServerConfig(path));  // stores the configuration; its rewrite fails
    // A failed rewrite during a load is logged at FATAL level, and the load itself still succeeds.
    EXPECT_EQ(appcontextLogs.count(log4cplus::FATAL_LOG_LEVEL, "Error while saving config to file '" + path + "'"), 1u)
        << appcontextLogs.dump();
    EXPECT_EQ(configFile(), original);

    appcontextLogs.clear();
    // A direct save reports the same failure and returns false.
    EXPECT_FALSE(context.saveServerConfig(path));
    EXPECT_EQ(appcontextLogs.count(log4cplus::ERROR_LOG_LEVEL, "Got exception while saving file '" + path +
                                                                   "' Exception was :cannot write '" + path +
                                                                   "': File too large"),
              1u)
        << appcontextLogs.dump();
    EXPECT_EQ(configFile(), original);
    // Only the config file and the log folder remain, so no partly written file is left beside the
    // config.
    EXPECT_EQ(test::folderEntries(context.getConfigDirectory()), (std::vector<std::string>{"OrvoWOLProxy.cfg", "log"}));
    EXPECT_EQ(context.getServerConfig()->getPort(), 1000) << "the new configuration stays stored";
}

TEST_F(ConfigurationFileTest, RewriteKeepsTheFilePermissions) {
    writeConfig("<port>1000</port>");
    // Narrowed before the load, which rewrites the file.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(context.loadServerConfig(path));
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The rewrite keeps the 0600 mode instead of falling back to a default.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// The override is for one run: the file keeps its own level and console setting.
TEST_F(ConfigurationFileTest, LogLevelOverrideForcesAConsoleAndItsLevelForThisRunOnly) {
    // The file sets its own level and disables the console appender.
    writeConfig(
        "<config><logging><logLevel>40000</logLevel><console><enabled>false</enabled></console>"
        "</logging></config>");
    // Set before the load, because the load is what applies logging.
    context.setLogLevelOverride(10000);
    ASSERT_TRUE(context.loadServerConfig(path));
    auto root = log4cplus::Logger::getRoot();
    const auto appenders = root.getAllAppenders();
    // Exactly one appender, the forced console, even though the file disables it.
    ASSERT_EQ(appenders.size(), 1u);
    EXPECT_NE(dynamic_cast<log4cplus::ConsoleAppender*>(appenders[0].get()), nullptr);
    // The root logger runs at the override's level, while the context still reports the file's
    // level.
    EXPECT_EQ(root.getLogLevel(), 10000);
    EXPECT_EQ(context.getLogLevel(), 40000);
    EXPECT_FALSE(context.getConsoleAppenderConfig().isEnabled());
    const auto file = configFile();
    EXPECT_NE(file.find("<logLevel>40000</logLevel>"), std::string::npos) << file;
    // The match includes the closing tag's indentation, so it hits the console element rather than
    // another appender's enabled flag.
    EXPECT_NE(file.find("<enabled>false</enabled>\n            </console>"), std::string::npos) << file;
}

TEST_F(ConfigurationFileTest, RelativeLogFileLandsInTheLogDirectory) {
    // Remembered so the test can show the load does not change it.
    const auto workingDirectory = boost::filesystem::current_path();
    writeConfig(
        "<config><logging><file><enabled>true</enabled><filename>service.log</filename>"
        "<conversationPattern>%c %m%n</conversationPattern></file></logging></config>");
    ASSERT_TRUE(context.loadServerConfig(path));
    // Logged through the "test" logger, so the "%c %m%n" pattern writes "test into the log
    // directory".
    LOG4CPLUS_WARN(log4cplus::Logger::getInstance("test"), "into the log directory");
    log4cplus::Logger::getRoot().removeAllAppenders();
    // The relative file name resolves inside the log folder next to the config file.
    const auto logFile = root.readFile("var/lib/Quenmark/OrvoWOLProxy/log/service.log").value_or("<missing>");
    EXPECT_NE(logFile.find("test into the log directory\n"), std::string::npos) << logFile;
    // Resolved without changing the process working directory.
    EXPECT_EQ(boost::filesystem::current_path(), workingDirectory);
}

TEST_F(ConfigurationFileTest, PortUpdateWithoutAFileWritesTheStandardFileWithTheTruncatedPort) {
    // Captures stderr so the update's output stays out of the test log; the text is then
    // discarded.
    testing::internal::CaptureStderr();
    // 70000 does not fit in 16 bits: 70000 - 65536 = 4464, which the written file carries in place
    // of 1444.
    ASSERT_TRUE(context.updateConfigPort(70000));
    testing::internal::GetCapturedStderr();
    const auto file = configFile();
    // 1444 occurs only as the port in the standard text, so this replaces exactly that value.
    EXPECT_EQ(withoutLastUpdated(file), std::regex_replace(kStandardFile, std::regex("1444"), "4464"));
}

TEST_F(ConfigurationFileTest, PortUpdateKeepsEverythingElseOfTheFile) {
    // The empty attribute string leaves the root element without a version.
    writeConfig(
        "<port>1000</port><wolPort>7</wolPort><lastUpdated>1234</lastUpdated><cipher>HIGH</cipher>"
        "<config><logging><logLevel>0</logLevel><file><filename>kept.log</filename></file></logging>"
        "</config>",
        "");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(context.updateConfigPort(8443));
    const auto errors = testing::internal::GetCapturedStderr();
    // The missing version is reported on stderr, not through the log captures.
    EXPECT_NE(errors.find("No version found in element 'server' in the Orvo WebServices Workstation Mode config "
                          "file assuming version 1 \n"),
              std::string::npos)
        << errors;
    const auto file = configFile();
    EXPECT_NE(file.find("<port>8443</port>"), std::string::npos) << file;
    EXPECT_NE(file.find("<wolPort>7</wolPort>"), std::string::npos) << file;
    EXPECT_NE(file.find("<cipher>HIGH</cipher>"), std::string::npos) << file;
    EXPECT_NE(file.find("<filename>kept.log</filename>"), std::string::npos) << file;
    EXPECT_NE(file.find("<logLevel>0</logLevel>"), std::string::npos) << file;
    // The update adds the version attribute to the root element.
    EXPECT_NE(file.find("<server version=\"1\">"), std::string::npos) << file;
    // The update leaves lastUpdated at 1234, unlike a load.
    EXPECT_EQ(lastUpdatedIn(file), 1234);
    EXPECT_FALSE(context.getServerConfig()) << "the port update does not store the configuration";
}

TEST_F(ConfigurationFileTest, PortUpdateOfAnUnreadableFileFailsAndKeepsIt) {
    // Malformed XML, which the update cannot read.
    root.writeFile(kConfigFile, "<server><port>1</server>");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(context.updateConfigPort(8443));
    const auto errors = testing::internal::GetCapturedStderr();
    // The error printed to stderr names the file's path.
    EXPECT_NE(errors.find(path), std::string::npos) << errors;
    // The unreadable file is left exactly as it was.
    EXPECT_EQ(configFile(), "<server><port>1</server>");
}

}  // namespace
}  // namespace quenmark::pelorvowebservices
