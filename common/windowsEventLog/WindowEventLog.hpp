#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/platform/WindowsTypes.hpp"

namespace quenmark::platform {
class EventLogSink;
}

namespace quenmark::eventlog {

/// Writes events under one event source to the machine's event log and
/// registers the source in the registry, where the message texts are found.
/// One object is used by one thread at a time.
class WindowEventLog {
public:
    /// Keeps the source name and rewrites its registration with 5 categories.
    explicit WindowEventLog(const std::string& sourceName);
    /// Releases the event source.
    virtual ~WindowEventLog();
    WindowEventLog(const WindowEventLog&) = delete;
    WindowEventLog& operator=(const WindowEventLog&) = delete;

    /// Writes the source's registration; true when every value was written.
    bool AddEventSource(platform::DWORD categoryCount);
    /// Deletes the source's registration; true on success.
    bool RemoveEventSource();
    /// Writes one event with its insertion strings; true when it was written.
    bool LogEvent(platform::WORD type, platform::WORD category, platform::DWORD eventId,
                  const std::vector<std::string>& insertionStrings = {});
    /// The message-table text of messageId with the insertion strings in
    /// place; empty when the table has no such message.
    std::string FormatEventMessage(platform::DWORD messageId,
                                   const std::vector<std::string>& insertionStrings = {}) const;

private:
    platform::EventLogSink& getEventSourceHandle();
    std::string keyPath() const;
    bool setValueChecked(int result, const std::string& valueName) const;

    std::string sourceName;
    std::unique_ptr<platform::EventLogSink> eventSource;
};

}  // namespace quenmark::eventlog
