/*
 * Turns one event into a log line. The message text is looked up, or rebuilt from the insertion
 * strings, and escaped together with the source name. The line is stamped with local time,
 * appended to a file under the machine path and sent as a syslog datagram. Only the file write
 * decides the returned error; the syslog send is fire-and-forget.
 */
#include "common/platform/EventLogSink.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <utility>

#include "common/platform/ControlCharacters.hpp"
#include "common/platform/EventMessages.hpp"
#include "common/platform/FileDescriptor.hpp"
#include "common/platform/MachinePaths.hpp"

namespace quenmark::platform {

namespace {

// An unlisted type still gets a readable name, for example TYPE_7 for the value 7.
std::string typeName(const WORD type) {
    switch (type) {
        case EVENTLOG_SUCCESS:
            return "SUCCESS";
        case EVENTLOG_ERROR_TYPE:
            return "ERROR";
        case EVENTLOG_WARNING_TYPE:
            return "WARNING";
        case EVENTLOG_INFORMATION_TYPE:
            return "INFORMATION";
        case EVENTLOG_AUDIT_SUCCESS:
            return "AUDIT_SUCCESS";
        case EVENTLOG_AUDIT_FAILURE:
            return "AUDIT_FAILURE";
        default:
            return "TYPE_" + std::to_string(type);
    }
}

// Audit failures log as warnings; success, information and audit success all fall to info.
int syslogSeverity(const WORD type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE:
            return LOG_ERR;
        case EVENTLOG_WARNING_TYPE:
        case EVENTLOG_AUDIT_FAILURE:
            return LOG_WARNING;
        default:
            return LOG_INFO;
    }
}

// An id outside the message table still shows what the writer passed.
std::string messageText(const DWORD eventId, const std::vector<std::string>& insertionStrings) {
    if (auto text = formatEventMessage(eventId, insertionStrings)) {
        return std::move(*text);
    }
    // Insertion strings are quoted raw here; reportEvent escapes the whole text afterwards.
    std::string text = "no message text for event id " + std::to_string(eventId) + "; insertion strings:";
    for (const auto& insertion : insertionStrings) {
        text += " '" + insertion + "'";
    }
    return text;
}

std::string localTime(const char* format, const std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    std::array<char, 64> buffer{};
    // strftime returns 0 when the text does not fit in 64 bytes, which gives an empty string.
    return std::string(buffer.data(), std::strftime(buffer.data(), buffer.size(), format, &parts));
}

std::string isoTimestamp(const std::chrono::system_clock::time_point now) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::array<char, 8> fraction{};
    std::snprintf(fraction.data(), fraction.size(), ".%03d", static_cast<int>(milliseconds));
    // Date and time, then the fraction, then the zone offset such as +0200, from two conversions
    // of the same instant.
    return localTime("%Y-%m-%dT%H:%M:%S", now) + fraction.data() + localTime("%z", now);
}

int appendLine(const std::string& line) {
    const auto folder = machinePath("/var/log/quenmark");
    // Without a machine path the result is EINVAL, and the disk is not touched.
    if (!folder) {
        return EINVAL;
    }
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error) {
        return error.value();
    }
    const std::string file = *folder + "/eventlog.log";
    // O_NOFOLLOW makes open fail when the file name itself is a symbolic link; 0644 applies only
    // when the file is created.
    FileDescriptor descriptor(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!descriptor.isValid()) {
        return errno;
    }
    // One write per line, so lines of concurrent writers never interleave.
    const ssize_t written = ::write(descriptor.get(), line.data(), line.size());
    if (written < 0) {
        return errno;
    }
    // A short write leaves a partial line, reported as EIO.
    if (static_cast<std::size_t>(written) != line.size()) {
        return EIO;
    }
    // close can report a delayed write error, so its result becomes the return value.
    return descriptor.close();
}

// The classic syslog datagram: "<PRI>Mmm dd hh:mm:ss ident[pid]: message".
void sendToSyslog(const std::string& source, const WORD type, const std::string& message,
                  const std::chrono::system_clock::time_point now) {
    const auto socketPath = machinePath("/dev/log");
    sockaddr_un address{};
    // A path that does not fit in sun_path with its terminator skips syslog silently.
    if (!socketPath || socketPath->size() >= sizeof(address.sun_path)) {
        return;
    }
    address.sun_family = AF_UNIX;
    socketPath->copy(address.sun_path, socketPath->size());
    // PRI is LOG_DAEMON ORed with the severity; for an error that is 24 | 3 = 27.
    const std::string datagram = "<" + std::to_string(LOG_DAEMON | syslogSeverity(type)) + ">" +
                                 localTime("%b %e %H:%M:%S", now) + " " + source + "[" + std::to_string(::getpid()) +
                                 "]: " + message;
    const FileDescriptor descriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // MSG_DONTWAIT keeps a full syslog socket from blocking the caller, and send errors are
    // ignored.
    if (descriptor.isValid()) {
        ::sendto(descriptor.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    }
}

}  // namespace

EventLogSink::EventLogSink(std::string sourceName) : sourceName(std::move(sourceName)) {}

int EventLogSink::reportEvent(const WORD type, const WORD category, const DWORD eventId,
                              const std::vector<std::string>& insertionStrings) const {
    const auto now = std::chrono::system_clock::now();
    // The source is escaped once and used both in the file line and as the syslog ident.
    const std::string source = escapeControlCharacters(sourceName);
    const std::string event = typeName(type) + " category=" + std::to_string(category) +
                              " id=" + std::to_string(eventId) + ": " +
                              escapeControlCharacters(messageText(eventId, insertionStrings));
    // The file line is written first, then syslog; both use the same timestamp.
    const int result = appendLine(isoTimestamp(now) + " " + source + " " + event + "\n");
    sendToSyslog(source, type, event, now);
    return result;
}

}  // namespace quenmark::platform
