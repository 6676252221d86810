#pragma once

#include <string>
#include <vector>

#include "common/platform/WindowsTypes.hpp"

namespace quenmark::platform {

/// The machine's event log for one event source. Each event becomes one line
/// appended to $QUENMARK_ROOT/var/log/quenmark/eventlog.log:
///   <local time> <source> <type> category=<n> id=<n>: <message text>
/// (for example "2024-05-01T09:30:00.123+0200 OrvoWebServicesWOLProxy SUCCESS
/// category=1 id=100: Orvo ... started."), where every field has its control
/// characters and backslashes escaped ("\n", "\r", "\t", "\\", "\xHH"), so no
/// text can break or forge a line. Where a syslog daemon listens on
/// $QUENMARK_ROOT/dev/log, the event also goes there, with the source as ident.
class EventLogSink {
public:
    /// An event source (RegisterEventSource); nothing is opened in advance.
    explicit EventLogSink(std::string sourceName);

    /// Writes one event (ReportEvent): the message-table text of eventId with
    /// the insertion strings in place. 0 once the line is in the file, else the
    /// errno value of creating the folder or writing the file. The syslog copy
    /// is best effort and never changes the result.
    int reportEvent(WORD type, WORD category, DWORD eventId, const std::vector<std::string>& insertionStrings) const;

private:
    std::string sourceName;
};

}  // namespace quenmark::platform
