/*
 * Tests for EventLogSink, which appends each reported event as one line to the log file that the
 * test reads through TempRoot and also sends it to syslog through the root's dev/log. A line holds
 * a timestamp, the source, the type name, the category and id, and the message text with its
 * insertion strings. Control characters are escaped, so one event always stays on one line.
 * reportEvent returns 0 on success or an errno value on failure.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "common/platform/EventLogSink.hpp"
#include "common/platform/FileDescriptor.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestWait.hpp"

namespace {

using namespace quenmark::platform;
using quenmark::test::kMaxTestWait;
using quenmark::test::TempRoot;

constexpr const char* kLogFile = "var/log/quenmark/eventlog.log";
constexpr const char* kSource = "OrvoWebServicesWOLProxy";
// Matches a date and time to milliseconds with a numeric offset, in the form
// YYYY-MM-DDThh:mm:ss.mmm+hhmm.
const std::string kTimestamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{4})";

class EventLogSinkTest : public ::testing::Test {
protected:
    // A missing log reads as "<missing>", so a failed match shows that nothing was written.
    std::string logContent() const { return root.readFile(kLogFile).value_or("<missing>"); }

    TempRoot root;
    const EventLogSink sink{kSource};
};

TEST_F(EventLogSinkTest, AppendsOneLinePerEventAndCreatesTheFolder) {
    ASSERT_EQ(sink.reportEvent(EVENTLOG_SUCCESS, 1, 100, {}), 0);
    ASSERT_EQ(sink.reportEvent(EVENTLOG_ERROR_TYPE, 1, 102, {"Error binding to port 1444"}), 0);
    // regex_match must cover the whole file, so it must hold exactly these two lines in this
    // order. The first event has no insertion strings and still carries its message text.
    const std::regex expected(
        kTimestamp +
        " OrvoWebServicesWOLProxy SUCCESS category=1 id=100: Orvo Wake On Lane Proxy service has been successfully "
        "started\\.\n" +
        kTimestamp +
        " OrvoWebServicesWOLProxy ERROR category=1 id=102: Orvo Wake On Lane Proxy has failed to start\\. Error was: "
        "Error binding to port 1444\n");
    EXPECT_TRUE(std::regex_match(logContent(), expected)) << logContent();
}

TEST_F(EventLogSinkTest, EmptyInsertionStringIsStillInserted) {
    ASSERT_EQ(sink.reportEvent(EVENTLOG_ERROR_TYPE, 1, 102, {""}), 0);
    const std::string content = logContent();
    // An empty string replaces the insert with nothing and does not leave %1 behind.
    const std::string tail = "id=102: Orvo Wake On Lane Proxy has failed to start. Error was: \n";
    ASSERT_GE(content.size(), tail.size());
    EXPECT_EQ(content.substr(content.size() - tail.size()), tail);
}

// A text with line ends must not be able to forge a second entry.
TEST_F(EventLogSinkTest, ControlCharactersAreEscaped) {
    const std::string forged = "x\n2024-01-01T00:00:00.000+0000 OrvoWebServicesWOLProxy SUCCESS category=1 id=100: y";
    ASSERT_EQ(sink.reportEvent(EVENTLOG_ERROR_TYPE, 1, 102, {forged + "\r\t\\\x01\x7f \xc3\xa9"}), 0);
    const std::string content = logContent();
    // Exactly one newline shows that the forged entry stayed inside the first line.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
    // The carriage return and tab get named escapes, the backslash is doubled, \x01 and \x7f
    // become hex escapes, and the two UTF-8 bytes stay raw.
    EXPECT_NE(content.find("Error was: x\\n2024-01-01T00:00:00.000+0000 OrvoWebServicesWOLProxy SUCCESS category=1 "
                           "id=100: y\\r\\t\\\\\\x01\\x7f \xc3\xa9\n"),
              std::string::npos)
        << content;
}

TEST_F(EventLogSinkTest, TypeNames) {
    const struct {
        WORD type;
        const char* name;
    } rows[] = {
        {EVENTLOG_SUCCESS, "SUCCESS"},
        {EVENTLOG_ERROR_TYPE, "ERROR"},
        {EVENTLOG_WARNING_TYPE, "WARNING"},
        {EVENTLOG_INFORMATION_TYPE, "INFORMATION"},
        {EVENTLOG_AUDIT_SUCCESS, "AUDIT_SUCCESS"},
        {EVENTLOG_AUDIT_FAILURE, "AUDIT_FAILURE"},
        {3, "TYPE_3"},
    };
    for (const auto& row : rows) {
        // The log is removed before each row, so the search sees only that row's line.
        std::filesystem::remove(root.file(kLogFile));
        // A type without a name, such as 3, is shown as TYPE_ followed by its number.
        ASSERT_EQ(sink.reportEvent(row.type, 2, 100, {}), 0) << row.name;
        EXPECT_NE(logContent().find(std::string(" ") + kSource + " " + row.name + " category=2 id=100: "),
                  std::string::npos)
            << row.name << ": " << logContent();
    }
}

TEST_F(EventLogSinkTest, UnknownEventIdShowsItsInsertionStrings) {
    ASSERT_EQ(sink.reportEvent(EVENTLOG_WARNING_TYPE, 2, 7, {"a", ""}), 0);
    // An id without message text is still logged, listing each insertion string in quotes and an
    // empty one as ''.
    EXPECT_NE(logContent().find("WARNING category=2 id=7: no message text for event id 7; insertion strings: 'a' ''\n"),
              std::string::npos)
        << logContent();
}

TEST_F(EventLogSinkTest, UnwritableLogIsAnError) {
    // A folder at the log file's path makes the open fail, and reportEvent returns that EISDIR.
    std::filesystem::create_directories(root.file(kLogFile));
    EXPECT_EQ(sink.reportEvent(EVENTLOG_SUCCESS, 1, 100, {}), EISDIR);

    // A second root in which var/log/quenmark is a plain file; the following call must then fail
    // with any nonzero error.
    const TempRoot blocked;
    blocked.writeFile("var/log/quenmark", "a file where the folder should be");
    EXPECT_NE(sink.reportEvent(EVENTLOG_SUCCESS, 1, 100, {}), 0);
}

TEST_F(EventLogSinkTest, SendsTheEventToSyslogWithTheSourceAsIdent) {
    std::filesystem::create_directories(root.file("dev"));
    const std::string socketPath = root.file("dev/log");
    // This datagram socket at the root's dev/log receives what the sink sends to syslog.
    const FileDescriptor receiver(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path holds, so the zeroed last byte keeps the path
    // terminated.
    socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

    ASSERT_EQ(sink.reportEvent(EVENTLOG_ERROR_TYPE, 1, 102, {"bad\nline"}), 0);

    pollfd ready{receiver.get(), POLLIN, 0};
    // Waits at most kMaxTestWait for the datagram, so a missing send fails rather than hangs.
    ASSERT_EQ(::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kMaxTestWait).count())), 1);
    std::array<char, 2048> buffer{};
    const ssize_t size = ::recv(receiver.get(), buffer.data(), buffer.size(), 0);
    ASSERT_GT(size, 0);
    const std::string datagram(buffer.data(), static_cast<std::size_t>(size));
    // daemon facility (3 * 8) with severity error (3)
    const std::regex expected(R"(<27>[A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} OrvoWebServicesWOLProxy\[)" +
                              std::to_string(::getpid()) +
                              R"(\]: ERROR category=1 id=102: Orvo Wake On Lane Proxy has failed to start\. )"
                              R"(Error was: bad\\nline)");
    // Expects a syslog header with a month-day-time timestamp and a source[pid] tag, and the
    // newline from the insertion string arriving escaped.
    EXPECT_TRUE(std::regex_match(datagram, expected)) << datagram;
}

}  // namespace
