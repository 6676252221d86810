/*
 * Tests how ApplicationContextBaseLogBoost reads logging settings from a property tree into its
 * appender records and log level, writes them back, and installs appenders on the log4cplus root
 * logger. TestContext widens access to the protected records and level, so tests can set and
 * inspect them directly. The helpers build XML trees under server.config.logging, the path
 * configureLogging reads and writeLoggingConfig fills, and read single written keys back. gtest
 * gives each test a fresh fixture, but the root logger is process-wide, so TearDown strips its
 * appenders to keep one test's appenders out of the next.
 */
#include <gtest/gtest.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>

#include "common/application/ApplicationContextBaseLogBoost.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestWait.hpp"

namespace quenmark::common {
namespace {

using boost::property_tree::ptree;

// Re-exports the protected appender records and logLevel as public, so the tests can check what a
// read stored and set values before a write; getConfigFileName is given a fixed name.
class TestContext : public ApplicationContextBaseLogBoost {
public:
    std::string getConfigFileName() override { return "unused.cfg"; }

    using ApplicationContextBaseLogBoost::consoleAppenderConfig;
    using ApplicationContextBaseLogBoost::dailyRollingFileAppenderConfig;
    using ApplicationContextBaseLogBoost::fileAppenderConfig;
    using ApplicationContextBaseLogBoost::logLevel;
    using ApplicationContextBaseLogBoost::rollingFileAppenderConfig;
    using ApplicationContextBaseLogBoost::win32DebugAppenderConfig;
};

// read_xml throws on malformed XML, so a broken test string fails the test with an exception
// rather than yielding an empty tree.
ptree parseXml(const std::string& xml) {
    std::istringstream in(xml);
    ptree tree;
    boost::property_tree::read_xml(in, tree);
    return tree;
}

// Wraps the given children in the server/config/logging elements, so each test writes only the
// sections it cares about.
ptree loggingTree(const std::string& loggingChildren) {
    return parseXml("<server><config><logging>" + loggingChildren + "</logging></config></server>");
}

// Writes the whole configuration into a fresh tree and reads one key from it; get throws if that
// section or key was not written, which also fails the test.
std::string writtenSection(const ApplicationContextBaseLogBoost& context, const std::string& name,
                           const std::string& key) {
    ptree tree;
    context.writeLoggingConfig(tree);
    return tree.get<std::string>("server.config.logging." + name + "." + key);
}

class ApplicationContextBaseLogBoostTest : public ::testing::Test {
protected:
    // The root logger outlives the fixture, so appenders installed by configureLogging or
    // initDefaultLogging would otherwise pile up across tests and break the appender counts.
    void TearDown() override { log4cplus::Logger::getRoot().removeAllAppenders(); }

    TestContext context;
};

// 20000 is log4cplus's INFO level and 10485760 is 10 MiB; the stored schedule 2 is the value the
// schedule tests write out as "3".
TEST_F(ApplicationContextBaseLogBoostTest, RecordsStartWithTheirDocumentedValues) {
    EXPECT_EQ(context.fileAppenderConfig.getFilename(), "Dravel.log");
    EXPECT_EQ(context.rollingFileAppenderConfig.getMaxFileSize(), 10485760);
    EXPECT_EQ(context.rollingFileAppenderConfig.getMaxBackupIndex(), 10);
    EXPECT_EQ(context.dailyRollingFileAppenderConfig.getSchedule(), 2);
    EXPECT_EQ(context.consoleAppenderConfig.getConversionPattern(), ApplicationContextBaseLogBoost::kDefaultPattern);
    EXPECT_FALSE(context.consoleAppenderConfig.isEnabled());
    EXPECT_EQ(context.getLogLevel(), 20000);
}

// The console record is disabled by default, yet the default logging still installs one
// ConsoleAppender, so the default setup does not come from the records.
TEST_F(ApplicationContextBaseLogBoostTest, DefaultLoggingIsOneConsoleAppenderAtInfo) {
    context.initDefaultLogging();
    auto root = log4cplus::Logger::getRoot();
    const auto appenders = root.getAllAppenders();
    ASSERT_EQ(appenders.size(), 1u);
    EXPECT_EQ(appenders[0]->getName(), "Standard Console Appender");
    EXPECT_NE(dynamic_cast<log4cplus::ConsoleAppender*>(appenders[0].get()), nullptr);
    EXPECT_EQ(root.getLogLevel(), 20000);
}

// Every key of every section is read into its record and written back as read.
TEST_F(ApplicationContextBaseLogBoostTest, SectionsRoundTripThroughTheFile) {
    const auto tree = loggingTree(
        "<logLevel>10000</logLevel>"
        "<console><layout>log4cplus::SimpleLayout</layout><conversationPattern>%m%n</conversationPattern>"
        "<enabled>1</enabled></console>"
        "<win32debug><layout>log4cplus::TTCCLayout</layout><enabled>false</enabled></win32debug>"
        "<file><enabled>true</enabled><filename>a.log</filename></file>"
        "<rollingfile><filename>r.log</filename><maxBackupIndex>4</maxBackupIndex>"
        "<maxFileSize>2000000</maxFileSize></rollingfile>"
        "<dailyrollingfile><filename>d.log</filename><maxBackupIndex>7</maxBackupIndex>"
        "<schedule>5</schedule></dailyrollingfile>");
    // The third argument false leaves the console record as read from the file, unlike the forced
    // console case below.
    context.configureLogging(tree, 1, false);

    EXPECT_EQ(context.logLevel, 10000);
    EXPECT_EQ(context.consoleAppenderConfig.getLayout(), "log4cplus::SimpleLayout");
    EXPECT_EQ(context.consoleAppenderConfig.getConversionPattern(), "%m%n");
    EXPECT_TRUE(context.consoleAppenderConfig.isEnabled());
    EXPECT_EQ(context.win32DebugAppenderConfig.getLayout(), "log4cplus::TTCCLayout");
    EXPECT_TRUE(context.fileAppenderConfig.isEnabled());
    EXPECT_EQ(context.fileAppenderConfig.getFilename(), "a.log");
    EXPECT_EQ(context.rollingFileAppenderConfig.getMaxBackupIndex(), 4);
    EXPECT_EQ(context.rollingFileAppenderConfig.getMaxFileSize(), 2000000);
    // The file says 5 and the record holds 4, because schedule values in the file count from one.
    EXPECT_EQ(context.dailyRollingFileAppenderConfig.getSchedule(), 4);
    EXPECT_EQ(context.dailyRollingFileAppenderConfig.getMaxBackupIndex(), 7);

    // A second context reads what the first wrote, and every field the five records share is
    // compared; streaming the type into each failure names the appender that differs.
    TestContext reread;
    ptree written;
    context.writeLoggingConfig(written);
    reread.configureLogging(written, 1, false);
    for (const auto& [mine, theirs] :
         {std::pair{&context.consoleAppenderConfig, &reread.consoleAppenderConfig},
          {&context.win32DebugAppenderConfig, &reread.win32DebugAppenderConfig},
          {&context.fileAppenderConfig, &reread.fileAppenderConfig},
          {&context.rollingFileAppenderConfig, &reread.rollingFileAppenderConfig},
          {&context.dailyRollingFileAppenderConfig, &reread.dailyRollingFileAppenderConfig}}) {
        const auto& type = mine->getAppenderType();
        EXPECT_EQ(theirs->getAppenderType(), type);
        EXPECT_EQ(theirs->getLayout(), mine->getLayout()) << type;
        EXPECT_EQ(theirs->getConversionPattern(), mine->getConversionPattern()) << type;
        EXPECT_EQ(theirs->isEnabled(), mine->isEnabled()) << type;
        EXPECT_EQ(theirs->getFilename(), mine->getFilename()) << type;
        EXPECT_EQ(theirs->getMaxBackupIndex(), mine->getMaxBackupIndex()) << type;
        EXPECT_EQ(theirs->getSchedule(), mine->getSchedule()) << type;
    }
    // maxFileSize is written only in the rollingfile section, so it is checked outside the loop
    // over all records.
    EXPECT_EQ(reread.rollingFileAppenderConfig.getMaxFileSize(), 2000000);
    EXPECT_EQ(reread.logLevel, 10000);
}

TEST_F(ApplicationContextBaseLogBoostTest, WritesSectionsInFixedOrderWithTheirKeys) {
    ptree tree;
    context.writeLoggingConfig(tree);
    const auto& logging = tree.get_child("server.config.logging");
    std::vector<std::string> names;
    for (const auto& child : logging) {
        names.push_back(child.first);
    }
    // logLevel comes first, then the sections in alphabetical order, whatever order the file had.
    EXPECT_EQ(names, (std::vector<std::string>{"logLevel", "console", "dailyrollingfile", "file", "rollingfile",
                                               "win32debug"}));
    const auto keysOf = [&](const std::string& section) {
        std::vector<std::string> keys;
        for (const auto& child : logging.get_child(section)) {
            keys.push_back(child.first);
        }
        return keys;
    };
    using Keys = std::vector<std::string>;
    EXPECT_EQ(keysOf("console"), (Keys{"layout", "conversationPattern", "enabled"}));
    EXPECT_EQ(keysOf("win32debug"), (Keys{"layout", "conversationPattern", "enabled"}));
    EXPECT_EQ(keysOf("file"), (Keys{"layout", "conversationPattern", "enabled", "filename"}));
    EXPECT_EQ(keysOf("rollingfile"),
              (Keys{"layout", "conversationPattern", "enabled", "filename", "maxBackupIndex", "maxFileSize"}));
    EXPECT_EQ(keysOf("dailyrollingfile"),
              (Keys{"layout", "conversationPattern", "enabled", "filename", "maxBackupIndex", "schedule"}));
    // Enabled is written as the words true and false, never as 0 or 1.
    EXPECT_EQ(logging.get<std::string>("console.enabled"), "false");
}

// Only the exact texts "true" and "1" enable; "yes" and "TRUE" read as disabled, and either way
// the value is written back as "true" or "false".
TEST_F(ApplicationContextBaseLogBoostTest, ReadsEnabledValues) {
    const struct {
        const char* text;
        bool enabled;
    } rows[] = {{"true", true}, {"1", true}, {"false", false}, {"0", false}, {"yes", false}, {"TRUE", false}};
    for (const auto& row : rows) {
        context.configureLogging(loggingTree(std::string("<file><enabled>") + row.text + "</enabled></file>"), 1,
                                 false);
        EXPECT_EQ(context.fileAppenderConfig.isEnabled(), row.enabled) << "enabled: " << row.text;
        EXPECT_EQ(writtenSection(context, "file", "enabled"), row.enabled ? "true" : "false") << row.text;
        context.fileAppenderConfig.setEnabled(false);  // a file appender is built only in the tests that want one
    }
}

// File values 1 to 6 are stored one lower; 0, 7, non-numeric text or a missing key all fall back
// to 2, which is written as "3".
TEST_F(ApplicationContextBaseLogBoostTest, ReadsSchedulesCountedFromOne) {
    const struct {
        const char* section;  // empty: no schedule key
        int schedule;
        const char* written;
    } rows[] = {
        {"<schedule>1</schedule>", 0, "1"}, {"<schedule>2</schedule>", 1, "2"},     {"<schedule>3</schedule>", 2, "3"},
        {"<schedule>4</schedule>", 3, "4"}, {"<schedule>6</schedule>", 5, "6"},     {"<schedule>0</schedule>", 2, "3"},
        {"<schedule>7</schedule>", 2, "3"}, {"<schedule>daily</schedule>", 2, "3"}, {"", 2, "3"}};
    for (const auto& row : rows) {
        // Reset to 0 before each row, so a fallback to 2 comes from the read and not from the
        // previous row.
        context.dailyRollingFileAppenderConfig.setSchedule(0);
        context.configureLogging(loggingTree(std::string("<dailyrollingfile>") + row.section + "</dailyrollingfile>"),
                                 1, false);
        EXPECT_EQ(context.dailyRollingFileAppenderConfig.getSchedule(), row.schedule) << row.section;
        EXPECT_EQ(writtenSection(context, "dailyrollingfile", "schedule"), row.written) << row.section;
    }
}

TEST_F(ApplicationContextBaseLogBoostTest, WritesAScheduleOutsideTheTableAsDaily) {
    // 9 lies outside the stored range 0 to 5, so the writer emits "3", the same value a bad or
    // missing schedule produces.
    context.dailyRollingFileAppenderConfig.setSchedule(9);
    EXPECT_EQ(writtenSection(context, "dailyrollingfile", "schedule"), "3");
}

TEST_F(ApplicationContextBaseLogBoostTest, MissingOrBadKeysTakeTheirReadingDefaults) {
    // Set first to show that reading a file section resets a missing filename to the default
    // instead of keeping the value already held.
    context.fileAppenderConfig.setFilename("kept.log");
    context.configureLogging(loggingTree("<logLevel>loud</logLevel>"
                                         "<rollingfile><maxBackupIndex>x</maxBackupIndex></rollingfile>"
                                         "<file><layout/></file>"),
                             1, false);
    // The non-numeric level "loud" reads as 20000 (INFO).
    EXPECT_EQ(context.logLevel, 20000);
    // Read: 1 MiB default; a record never read keeps its 10 MiB.
    EXPECT_EQ(context.rollingFileAppenderConfig.getMaxFileSize(), 1048576);
    // The unreadable "x" gives maxBackupIndex 10.
    EXPECT_EQ(context.rollingFileAppenderConfig.getMaxBackupIndex(), 10);
    EXPECT_EQ(context.rollingFileAppenderConfig.getFilename(), "Dravel.log");
    EXPECT_EQ(context.fileAppenderConfig.getLayout(), "");  // present but empty stays empty
    EXPECT_EQ(context.fileAppenderConfig.getFilename(), "Dravel.log");
    EXPECT_EQ(context.fileAppenderConfig.getConversionPattern(), ApplicationContextBaseLogBoost::kDefaultPattern);

    context.logLevel = 40000;
    context.configureLogging(loggingTree("<console/>"), 1, false);
    EXPECT_EQ(context.logLevel, 20000) << "a logging element without logLevel gives INFO";
}

// The second file element wins as a whole: its missing filename and layout take the defaults
// "Dravel.log" and PatternLayout, so the first element's values are lost rather than merged.
TEST_F(ApplicationContextBaseLogBoostTest, LaterSectionOfTheSameNameDecidesEveryKey) {
    context.configureLogging(loggingTree("<file><filename>first.log</filename><layout>x</layout></file>"
                                         "<file><enabled>false</enabled></file>"),
                             1, false);
    EXPECT_EQ(context.fileAppenderConfig.getFilename(), "Dravel.log");
    EXPECT_EQ(context.fileAppenderConfig.getLayout(), "log4cplus::PatternLayout");
}

TEST_F(ApplicationContextBaseLogBoostTest, MissingLoggingElementKeepsRecordsAndRebuildsAppenders) {
    context.consoleAppenderConfig.setEnabled(true);
    context.logLevel = 40000;
    context.initDefaultLogging();
    // Calling it twice checks that configureLogging replaces whatever defaults have accumulated:
    // afterwards exactly one appender remains, and it is built from the enabled console record,
    // not the standard one.
    context.initDefaultLogging();
    // With no logging element the records and the level 40000 are kept as they were and applied to
    // the root logger.
    context.configureLogging(parseXml("<server><port>1</port></server>"), 1, false);
    auto root = log4cplus::Logger::getRoot();
    const auto appenders = root.getAllAppenders();
    ASSERT_EQ(appenders.size(), 1u);
    EXPECT_NE(appenders[0]->getName(), "Standard Console Appender");
    EXPECT_EQ(root.getLogLevel(), 40000);
    EXPECT_TRUE(context.consoleAppenderConfig.isEnabled());
    EXPECT_TRUE(context.isLoggingConfigured());
}

TEST_F(ApplicationContextBaseLogBoostTest, ForcedConsoleLeavesTheConsoleRecordAlone) {
    // With the console forced, a console appender with PatternLayout is installed even though the
    // file disables the console and asks for SimpleLayout, while the record still holds the file's
    // values and is written back unchanged.
    context.configureLogging(loggingTree("<console><layout>log4cplus::SimpleLayout</layout>"
                                         "<enabled>false</enabled></console>"),
                             1, true);
    const auto appenders = log4cplus::Logger::getRoot().getAllAppenders();
    ASSERT_EQ(appenders.size(), 1u);
    EXPECT_NE(dynamic_cast<log4cplus::ConsoleAppender*>(appenders[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<log4cplus::PatternLayout*>(appenders[0]->getLayout()), nullptr);
    EXPECT_FALSE(context.consoleAppenderConfig.isEnabled());
    EXPECT_EQ(writtenSection(context, "console", "enabled"), "false");
    EXPECT_EQ(writtenSection(context, "console", "layout"), "log4cplus::SimpleLayout");
}

// Debian's log4cplus has no debugger-output appender: the section installs
// nothing and the other appenders are still built.
TEST_F(ApplicationContextBaseLogBoostTest, Win32DebugSectionInstallsNothing) {
    testing::internal::CaptureStderr();
    context.configureLogging(loggingTree("<win32debug><enabled>true</enabled></win32debug>"
                                         "<console><enabled>true</enabled></console>"),
                             1, false);
    const auto diagnostics = testing::internal::GetCapturedStderr();
    // The diagnostic comes from log4cplus's PropertyConfigurator when it has no factory for the
    // named appender type.
    EXPECT_NE(diagnostics.find("PropertyConfigurator::configureAppenders()- Cannot find AppenderFactory: "
                               "log4cplus::Win32DebugAppender"),
              std::string::npos)
        << diagnostics;
    // Only the console appender survives; the unknown win32debug section does not stop the others
    // from being built.
    EXPECT_EQ(log4cplus::Logger::getRoot().getAllAppenders().size(), 1u);
}

// With every appender off the service is silent: log4cplus's own complaint
// about a logger without appenders must not reach the console either.
TEST_F(ApplicationContextBaseLogBoostTest, EveryAppenderOffPrintsNothing) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    context.configureLogging(loggingTree("<console><enabled>false</enabled></console>"), 1, false);
    // A fatal message through a named child logger must print nothing on either stream, with no
    // appender and no log4cplus complaint.
    LOG4CPLUS_FATAL(log4cplus::Logger::getInstance("appcontext"), "to nowhere");
    const auto standardOutput = testing::internal::GetCapturedStdout();
    const auto standardError = testing::internal::GetCapturedStderr();
    EXPECT_EQ(standardOutput, "");
    EXPECT_EQ(standardError, "");
}

TEST_F(ApplicationContextBaseLogBoostTest, RelativeLogFileLandsInTheLogDirectory) {
    const test::TempRoot folder(false);
    folder.writeFile("log/other.log", "");
    // The fourth argument is the log directory with a trailing slash; the relative filename
    // service.log lands inside it, and %m%n makes the file hold exactly the message and a newline.
    context.configureLogging(loggingTree("<file><enabled>true</enabled><filename>service.log</filename>"
                                         "<conversationPattern>%m%n</conversationPattern></file>"
                                         "<logLevel>20000</logLevel>"),
                             1, false, folder.path() + "/log/");
    LOG4CPLUS_INFO(log4cplus::Logger::getInstance("appcontext"), "written to the log directory");
    log4cplus::Logger::getRoot().removeAllAppenders();  // closes and flushes the file
    // value_or turns a missing file into "<missing>", so a failure shows that the file was never
    // created rather than an empty comparison.
    EXPECT_EQ(folder.readFile("log/service.log").value_or("<missing>"), "written to the log directory\n");
}

TEST_F(ApplicationContextBaseLogBoostTest, LevelAccessorsApplyToTheRootLogger) {
    // setLogLevel only stores the level; the root logger changes once applyLogLevel runs. 50000 is
    // log4cplus's FATAL level.
    context.setLogLevel(50000);
    context.applyLogLevel();
    EXPECT_EQ(log4cplus::Logger::getRoot().getLogLevel(), 50000);
}

TEST_F(ApplicationContextBaseLogBoostTest, LogLevelConfigHoldsOnlyTheLevel) {
    ptree tree;
    context.setLogLevel(0);
    // The level-only writer emits a logging element with a single logLevel key, even for level 0,
    // and no appender sections.
    context.writeLogLevelConfig(tree);
    const auto& logging = tree.get_child("server.config.logging");
    ASSERT_EQ(logging.size(), 1u);
    EXPECT_EQ(logging.get<int>("logLevel"), 0);
}

}  // namespace
}  // namespace quenmark::common
