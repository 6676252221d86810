#pragma once

#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/loglevel.h>

#include <mutex>
#include <string>
#include <vector>

namespace quenmark::test {

/// One captured log event.
struct LogEvent {
    log4cplus::LogLevel level;
    std::string logger;
    std::string message;
};

/// Collects the events of a logger (the root by default, which sees every
/// logger) in memory. Attach in SetUp, detach in TearDown.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Starts collecting on the named logger ("" = root) and lets every level through.
    void attach(const std::string& loggerName = "");
    /// Stops collecting and restores the logger's level.
    void detach();

    /// A copy of everything collected so far.
    std::vector<LogEvent> events() const;
    /// Events whose message contains text.
    std::vector<LogEvent> matching(const std::string& text) const;
    /// Number of events at level whose message contains text.
    std::size_t count(log4cplus::LogLevel level, const std::string& text) const;
    /// True when some message, at any level, contains text.
    bool contains(const std::string& text) const;
    /// Every message, one per line, for failure output.
    std::string dump() const;
    /// Forgets what was collected.
    void clear();

private:
    class Appender;
    log4cplus::SharedAppenderPtr appender;
    std::string attachedTo;
    bool attached = false;
    log4cplus::LogLevel previousLevel = log4cplus::NOT_SET_LOG_LEVEL;
};

/// Test fixture with a LogCapture on the root logger.
class LogCaptureFixture : public ::testing::Test {
protected:
    void SetUp() override { logs.attach(); }
    void TearDown() override { logs.detach(); }

    LogCapture logs;
};

}  // namespace quenmark::test
