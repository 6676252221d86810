/*
 * Registers an event source under the Application event log key in the registry and writes events
 * through it. The constructor calls AddEventSource first, and the sink that writes events is only
 * created on the first LogEvent, then reused. Every registry or reporting failure is logged to the
 * "WEventLog" logger with its error code and text and becomes a false return, so callers only see
 * success or failure. Registry writes run in a fixed order and stop at the first one that fails.
 */
#include "common/windowsEventLog/WindowEventLog.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "common/platform/EventLogSink.hpp"
#include "common/platform/EventMessages.hpp"
#include "common/platform/Registry.hpp"
#include "common/platform/SystemInfo.hpp"
#include "common/utils/SystemUtils.hpp"

namespace quenmark::eventlog {

namespace {

log4cplus::Logger logger = log4cplus::Logger::getInstance("WEventLog");

// Error, warning, information, audit success and audit failure.
constexpr platform::DWORD kTypesSupported = 31;

// Builds the tail of an error line whose head opens a quote around a path: code 5 gives "' with
// error code '5'. The error was :'" plus the code's text and "'.".
std::string errorDescription(const int code) {
    return "' with error code '" + std::to_string(code) + "'. The error was :'" + utils::errorNumberToString(code) +
           "'.";
}

}  // namespace

WindowEventLog::WindowEventLog(const std::string& sourceName) : sourceName(sourceName) {
    // Rewritten at every start, so a moved executable is found again.
    AddEventSource(5);
}

WindowEventLog::~WindowEventLog() = default;

// The && chain stops at the first failing write, so a failure in EventMessageFile skips
// TypesSupported and all category values. The category values are only attempted when
// categoryCount is not 0.
bool WindowEventLog::AddEventSource(const platform::DWORD categoryCount) {
    const std::string path = keyPath();
    platform::RegistryKey key;
    if (const int result = platform::regCreateKey(path, key); result != 0) {
        LOG4CPLUS_ERROR(logger, "RegCreateKey failed for '" + path + errorDescription(result));
        return false;
    }
    const std::string executable = platform::executablePath();
    bool written =
        setValueChecked(platform::regSetStringValue(key, "EventMessageFile", platform::REG_EXPAND_SZ, executable),
                        "EventMessageFile") &&
        setValueChecked(platform::regSetDwordValue(key, "TypesSupported", kTypesSupported), "TypesSupported");
    if (written && categoryCount != 0) {
        written = setValueChecked(
                      platform::regSetStringValue(key, "CategoryMessageFile", platform::REG_EXPAND_SZ, executable),
                      "CategoryMessageFile") &&
                  setValueChecked(platform::regSetDwordValue(key, "CategoryCount", categoryCount), "CategoryCount");
    }
    // The key is closed whether or not the writes succeeded. A failed create returns earlier, with
    // no key to close.
    platform::regCloseKey(key);
    return written;
}

bool WindowEventLog::RemoveEventSource() {
    const std::string path = keyPath();
    if (const int result = platform::regDeleteKey(path); result != 0) {
        LOG4CPLUS_ERROR(logger, "RegDeleteKeyW failed for '" + path + errorDescription(result));
        return false;
    }
    return true;
}

bool WindowEventLog::LogEvent(const platform::WORD type, const platform::WORD category, const platform::DWORD eventId,
                              const std::vector<std::string>& insertionStrings) {
    // The first call creates the sink. A result of 0 means the event was written, and any other
    // value is the error code that is logged.
    const int result = getEventSourceHandle().reportEvent(type, category, eventId, insertionStrings);
    if (result != 0) {
        LOG4CPLUS_ERROR(logger, "ReportEvent failed with error code '" + std::to_string(result) +
                                    "'. The error was :'" + utils::errorNumberToString(result) + "'.");
        return false;
    }
    return true;
}

std::string WindowEventLog::FormatEventMessage(const platform::DWORD messageId,
                                               const std::vector<std::string>& insertionStrings) const {
    // A message the table lacks comes back as an empty string, so callers cannot tell it from a
    // message whose text is empty.
    return platform::formatEventMessage(messageId, insertionStrings).value_or("");
}

platform::EventLogSink& WindowEventLog::getEventSourceHandle() {
    // The sink is created lazily and kept for the object's lifetime. There is no lock, which fits
    // the rule that one thread uses an object at a time.
    if (!eventSource) {
        eventSource = std::make_unique<platform::EventLogSink>(sourceName);
    }
    return *eventSource;
}

std::string WindowEventLog::keyPath() const {
    return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + sourceName;
}

// Returns a bool so that AddEventSource can chain writes with &&. The log line names the key path
// plus "\" and the value name, so it shows which value failed.
bool WindowEventLog::setValueChecked(const int result, const std::string& valueName) const {
    if (result != 0) {
        LOG4CPLUS_ERROR(logger,
                        "RegSetValueExW failed for '" + keyPath() + "\\" + valueName + errorDescription(result));
    }
    return result == 0;
}

}  // namespace quenmark::eventlog
