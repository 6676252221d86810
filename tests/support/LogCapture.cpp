/*
 * Captures log4cplus events in memory: a private appender, added to one logger by attach, copies
 * each event under a mutex, and the query methods work on a copy taken from it. attach sets the
 * logger to TRACE and detach restores the level it had, so only one logger is changed at a time.
 */
#include "tests/support/LogCapture.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

namespace quenmark::test {

class LogCapture::Appender : public log4cplus::Appender {
public:
    // Derived appenders call destructorImpl themselves; close has nothing to release.
    ~Appender() override { destructorImpl(); }
    void close() override {}

    std::vector<LogEvent> snapshot() const {
        // append may run on whichever thread logs, so reads take the same lock and return a copy.
        const std::lock_guard<std::mutex> lock(eventsMutex);
        return captured;
    }
    void reset() {
        const std::lock_guard<std::mutex> lock(eventsMutex);
        captured.clear();
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        const std::lock_guard<std::mutex> lock(eventsMutex);
        captured.push_back({event.getLogLevel(), event.getLoggerName(), event.getMessage()});
    }

private:
    mutable std::mutex eventsMutex;
    std::vector<LogEvent> captured;
};

LogCapture::LogCapture() : appender(new Appender) { appender->setName("quenmark-test-capture"); }

LogCapture::~LogCapture() { detach(); }

void LogCapture::attach(const std::string& loggerName) {
    // Detaching first puts back the level of any logger attached before.
    detach();
    auto logger = loggerName.empty() ? log4cplus::Logger::getRoot() : log4cplus::Logger::getInstance(loggerName);
    // Saved so that detach can put it back after TRACE lets every event through.
    previousLevel = logger.getLogLevel();
    logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    logger.addAppender(appender);
    attachedTo = loggerName;
    attached = true;
}

void LogCapture::detach() {
    if (!attached) {
        return;
    }
    auto logger = attachedTo.empty() ? log4cplus::Logger::getRoot() : log4cplus::Logger::getInstance(attachedTo);
    logger.removeAppender(appender);
    logger.setLogLevel(previousLevel);
    attached = false;
}

std::vector<LogEvent> LogCapture::events() const { return static_cast<Appender&>(*appender).snapshot(); }

// Substring match on the message only; an empty text matches every event.
std::vector<LogEvent> LogCapture::matching(const std::string& text) const {
    std::vector<LogEvent> result;
    for (auto& event : events()) {
        if (event.message.find(text) != std::string::npos) {
            result.push_back(std::move(event));
        }
    }
    return result;
}

std::size_t LogCapture::count(log4cplus::LogLevel level, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& event : matching(text)) {
        n += event.level == level ? 1 : 0;
    }
    return n;
}

bool LogCapture::contains(const std::string& text) const { return !matching(text).empty(); }

std::string LogCapture::dump() const {
    std::string text;
    for (const auto& event : events()) {
        // The level shows as its numeric value.
        text += std::to_string(event.level) + " " + event.logger + ": " + event.message + "\n";
    }
    return text;
}

void LogCapture::clear() { static_cast<Appender&>(*appender).reset(); }

}  // namespace quenmark::test
