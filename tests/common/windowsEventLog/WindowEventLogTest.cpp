/*
 * Tests WindowEventLog against a registry and an event log that are both files under a TempRoot.
 * Each registry value is a file in kKeyFolder holding its type name, a newline and the data. Each
 * event is appended to kLogFile as one line. Failures are checked through the error messages that
 * LogCaptureFixture collects, counted by level and text. Constructing a WindowEventLog registers
 * the source, and the tests break that registration by placing a file where a folder is expected,
 * or the other way round.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/platform/SystemInfo.hpp"
#include "common/windowsEventLog/WindowEventLog.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempRoot.hpp"

namespace {

using namespace quenmark::platform;
using quenmark::eventlog::WindowEventLog;
using quenmark::test::TempRoot;

constexpr const char* kSource = "OrvoWebServicesWOLProxy";
// The registry path as it appears in error messages; kKeyFolder is the same path as folders below
// the root.
const std::string kKeyPath = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\OrvoWebServicesWOLProxy";
const std::string kKeyFolder =
    "var/lib/quenmark/registry/SYSTEM/CurrentControlSet/Services/EventLog/Application/OrvoWebServicesWOLProxy/";
constexpr const char* kLogFile = "var/log/quenmark/eventlog.log";

class WindowEventLogTest : public quenmark::test::LogCaptureFixture {
protected:
    std::optional<std::string> value(const std::string& name) const { return root.readFile(kKeyFolder + name); }
    // REG_EXPAND_SZ data is stored with a trailing NUL after the text, so the expected value
    // appends one.
    std::string expandString(const std::string& text) const { return "REG_EXPAND_SZ\n" + text + '\0'; }
    std::string eventLogContent() const { return root.readFile(kLogFile).value_or(""); }
    // Only the end of the log is compared, because each line begins with text these tests do not
    // fix. The size guard keeps content.size() - tail.size() from wrapping around when the log is
    // shorter than tail.
    bool eventLogEndsWith(const std::string& tail) const {
        const std::string content = eventLogContent();
        return content.size() >= tail.size() && content.compare(content.size() - tail.size(), tail.size(), tail) == 0;
    }

    TempRoot root;
};

// The constructor alone writes all four values: TypesSupported 31 and CategoryCount 5, and both
// message files pointing to the executable.
TEST_F(WindowEventLogTest, ConstructorRegistersTheSourceWithFiveCategories) {
    const WindowEventLog eventLog(kSource);
    EXPECT_EQ(value("EventMessageFile"), expandString(executablePath()));
    EXPECT_EQ(value("TypesSupported"), "REG_DWORD\n31");
    EXPECT_EQ(value("CategoryMessageFile"), expandString(executablePath()));
    EXPECT_EQ(value("CategoryCount"), "REG_DWORD\n5");
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, ""), 0u) << logs.dump();
}

TEST_F(WindowEventLogTest, WithoutCategoriesOnlyTheMessageFileAndTypes) {
    WindowEventLog eventLog(kSource);
    ASSERT_TRUE(eventLog.RemoveEventSource());
    // A category count of 0 writes the message file and the types but neither category value.
    EXPECT_TRUE(eventLog.AddEventSource(0));
    EXPECT_EQ(value("EventMessageFile"), expandString(executablePath()));
    EXPECT_EQ(value("TypesSupported"), "REG_DWORD\n31");
    EXPECT_FALSE(value("CategoryMessageFile").has_value());
    EXPECT_FALSE(value("CategoryCount").has_value());
}

TEST_F(WindowEventLogTest, RegistryThatCannotBeWrittenIsLogged) {
    // A regular file where the registry folder belongs makes creating the key fail with code 20.
    // The failure is logged once, and a later AddEventSource returns false.
    root.writeFile("var/lib/quenmark/registry", "a file where the registry folder should be");
    WindowEventLog eventLog(kSource);
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, "RegCreateKey failed for '" + kKeyPath +
                                                         "' with error code '20'. The error was :'Not a directory'."),
              1u)
        << logs.dump();
    EXPECT_FALSE(eventLog.AddEventSource(5));
}

// The first failing write ends the registration.
TEST_F(WindowEventLogTest, FailingValueStopsTheRegistration) {
    // A folder where the first value's file belongs makes the first write fail with code 21. The
    // values after it are never written.
    std::filesystem::create_directories(root.file(kKeyFolder + "EventMessageFile"));
    WindowEventLog eventLog(kSource);
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL,
                         "RegSetValueExW failed for '" + kKeyPath +
                             "\\EventMessageFile' with error code '21'. The error was :'Is a directory'."),
              1u)
        << logs.dump();
    EXPECT_FALSE(value("TypesSupported").has_value());
    EXPECT_FALSE(value("CategoryCount").has_value());
}

TEST_F(WindowEventLogTest, RemoveEventSourceTwice) {
    WindowEventLog eventLog(kSource);
    EXPECT_TRUE(eventLog.RemoveEventSource());
    EXPECT_FALSE(std::filesystem::exists(root.file(kKeyFolder)));
    // The second removal finds no key, returns false and logs exactly one error with code 2.
    EXPECT_FALSE(eventLog.RemoveEventSource());
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, "RegDeleteKeyW failed for '" + kKeyPath +
                                                         "' with error code '2'. The error was :'No such file or "
                                                         "directory'."),
              1u)
        << logs.dump();
}

TEST_F(WindowEventLogTest, LogsTheServiceEvents) {
    WindowEventLog eventLog(kSource);
    // Category 1 with id 100 takes its text from the message table. For id 102, the single empty
    // insert string leaves the line ending in "Error was: ".
    ASSERT_TRUE(eventLog.LogEvent(EVENTLOG_SUCCESS, 1, 100));
    EXPECT_TRUE(
        eventLogEndsWith(" OrvoWebServicesWOLProxy SUCCESS category=1 id=100: Orvo Wake On Lane Proxy "
                         "service has been successfully started.\n"))
        << eventLogContent();
    ASSERT_TRUE(eventLog.LogEvent(EVENTLOG_ERROR_TYPE, 1, 102, {""}));
    EXPECT_TRUE(
        eventLogEndsWith(" OrvoWebServicesWOLProxy ERROR category=1 id=102: Orvo Wake On Lane Proxy has "
                         "failed to start. Error was: \n"))
        << eventLogContent();
}

// An event needs no registration: it is written with the source name alone.
TEST_F(WindowEventLogTest, EventWithoutRegistrationIsStillWritten) {
    // The registry folder is blocked as in RegistryThatCannotBeWrittenIsLogged, yet the event line
    // still appears in the log.
    root.writeFile("var/lib/quenmark/registry", "a file where the registry folder should be");
    WindowEventLog eventLog(kSource);
    ASSERT_TRUE(eventLog.LogEvent(EVENTLOG_SUCCESS, 1, 101));
    EXPECT_NE(eventLogContent().find(" OrvoWebServicesWOLProxy SUCCESS category=1 id=101: "), std::string::npos);
}

TEST_F(WindowEventLogTest, FailingEventIsLoggedWithItsErrorText) {
    WindowEventLog eventLog(kSource);
    // The log file path is turned into a folder after construction, so only the event write fails.
    std::filesystem::create_directories(root.file(kLogFile));
    EXPECT_FALSE(eventLog.LogEvent(EVENTLOG_SUCCESS, 1, 100));
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL,
                         "ReportEvent failed with error code '21'. The error was :'Is a directory'."),
              1u)
        << logs.dump();
}

TEST_F(WindowEventLogTest, FormatsMessagesOfTheTable) {
    const WindowEventLog eventLog(kSource);
    // The argument replaces the insert in the message for id 1000. An id that is not in the table
    // gives an empty string.
    EXPECT_EQ(eventLog.FormatEventMessage(1000, {"disk full"}),
              "Orvo Wake On Lane Proxy encountered the following Error: disk full");
    EXPECT_EQ(eventLog.FormatEventMessage(4711), "");
}

}  // namespace
