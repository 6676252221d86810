/*
 * Tests LogAppenderConfig both as a record of appender settings and as a factory whose
 * createAppender turns a record into a log4cplus appender or into nothing. The fixture's helper
 * builds a console record with a chosen layout name. The cases check the defaults of a fresh
 * record and how the layout name selects a layout class. They also check that an unknown appender
 * type yields no appender and one line on stderr, that an absolute file name ignores the directory
 * given to createAppender, and that assign copies every field.
 */
#include <gtest/gtest.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/layout.h>

#include "common/application/LogAppenderConfig.hpp"

namespace quenmark::common {
namespace {

class LogAppenderConfigTest : public ::testing::Test {
protected:
    // Starts from a default record, so every field not set here keeps the defaults pinned by the
    // first test.
    static LogAppenderConfig console(const std::string& layout) {
        LogAppenderConfig record;
        record.setAppenderType("log4cplus::ConsoleAppender");
        record.setLayout(layout);
        record.setConversionPattern("%m%n");
        return record;
    }
};

// Pins the values of a default-constructed record; a change to those defaults must show up here.
TEST_F(LogAppenderConfigTest, NewRecordHasDocumentedDefaults) {
    const LogAppenderConfig record;
    EXPECT_EQ(record.getMaxFileSize(), 10485760);
    EXPECT_EQ(record.getMaxBackupIndex(), 0);
    EXPECT_EQ(record.getSchedule(), 1);
    EXPECT_FALSE(record.isEnabled());
    EXPECT_TRUE(record.getLayout().empty());
}

TEST_F(LogAppenderConfigTest, LayoutNameChoosesTheLayout) {
    // Each predicate checks the dynamic type of the appender's layout, so a row can name the class
    // it expects.
    const auto isPattern = [](log4cplus::Layout* l) { return dynamic_cast<log4cplus::PatternLayout*>(l) != nullptr; };
    const auto isSimple = [](log4cplus::Layout* l) { return dynamic_cast<log4cplus::SimpleLayout*>(l) != nullptr; };
    const auto isTtcc = [](log4cplus::Layout* l) { return dynamic_cast<log4cplus::TTCCLayout*>(l) != nullptr; };
    // A name that matches no known layout, including a case variant of a known one, still yields
    // an appender, with a SimpleLayout instead of failing.
    const struct {
        const char* layout;
        bool (*expected)(log4cplus::Layout*);
    } rows[] = {
        {"log4cplus::PatternLayout", isPattern},
        {"log4cplus::SimpleLayout", isSimple},
        {"log4cplus::TTCCLayout", isTtcc},
        {"log4cplus::patternlayout", isSimple},  // names compare exactly
        {"MyLayout", isSimple},
    };
    for (const auto& row : rows) {
        // createAppender is called without a directory; the appender must exist, carry the
        // expected layout and have an empty name.
        const auto appender = console(row.layout).createAppender();
        ASSERT_TRUE(appender) << row.layout;
        EXPECT_TRUE(row.expected(appender->getLayout())) << row.layout;
        EXPECT_TRUE(appender->getName().empty()) << row.layout;
    }
}

// An empty layout name leaves whatever layout the ConsoleAppender constructor installs; comparing
// against a freshly built ConsoleAppender checks this without naming that default class.
TEST_F(LogAppenderConfigTest, EmptyLayoutKeepsTheAppendersOwnLayout) {
    log4cplus::ConsoleAppender plain;
    const auto appender = console("").createAppender();
    ASSERT_TRUE(appender);
    // Binding references to the layouts makes typeid report their dynamic types, which a pointer
    // operand would not.
    const auto& ownLayout = *appender->getLayout();
    const auto& plainLayout = *plain.getLayout();
    EXPECT_EQ(typeid(ownLayout), typeid(plainLayout));
}

TEST_F(LogAppenderConfigTest, UnknownFactoryGivesNoAppenderAndOneDiagnostic) {
    LogAppenderConfig record = console("log4cplus::PatternLayout");
    record.setAppenderType("log4cplus::NoSuchAppender");
    // Capture must begin before createAppender so the diagnostic is caught; counting newlines then
    // checks that it is a single line.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(record.createAppender());
    const auto diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostics.find("PropertyConfigurator::configureAppenders()- Cannot find AppenderFactory: "
                               "log4cplus::NoSuchAppender"),
              std::string::npos)
        << diagnostics;
    EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1) << diagnostics;
}

TEST_F(LogAppenderConfigTest, AbsoluteFileNameIsNotMovedIntoTheLogDirectory) {
    // The process id keeps concurrent runs of the test from sharing one file.
    const std::string path = ::testing::TempDir() + "quenmark-absolute-" + std::to_string(::getpid()) + ".log";
    LogAppenderConfig record = console("log4cplus::PatternLayout");
    record.setAppenderType("log4cplus::FileAppender");
    record.setFilename(path);
    // The directory does not exist, so if the absolute name were joined onto it the file could not
    // be created and the existence check below would fail.
    auto appender = record.createAppender("/nonexistent-log-directory/");
    ASSERT_TRUE(appender);
    // Closes the appender so the file is released before it is checked and removed.
    appender->close();
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    ::unlink(path.c_str());
}

// Every field gets a value different from its default, so a field that assign skipped would show
// up as the default.
TEST_F(LogAppenderConfigTest, AssignCopiesEveryField) {
    LogAppenderConfig source = console("log4cplus::TTCCLayout");
    source.setFilename("f.log");
    source.setMaxFileSize(5);
    source.setMaxBackupIndex(6);
    source.setSchedule(4);
    source.setEnabled(true);
    LogAppenderConfig target;
    target.assign(source);
    EXPECT_EQ(target.getAppenderType(), source.getAppenderType());
    EXPECT_EQ(target.getLayout(), source.getLayout());
    EXPECT_EQ(target.getConversionPattern(), source.getConversionPattern());
    EXPECT_EQ(target.getFilename(), "f.log");
    EXPECT_EQ(target.getMaxFileSize(), 5);
    EXPECT_EQ(target.getMaxBackupIndex(), 6);
    EXPECT_EQ(target.getSchedule(), 4);
    EXPECT_TRUE(target.isEnabled());
}

}  // namespace
}  // namespace quenmark::common
