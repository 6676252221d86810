/*
 * Answers questions about this machine: the error text for an errno value, the executable path,
 * the host name and the OS product name. ProductNameSource::open reads the first readable
 * os-release file under the machine root and keeps its text. query then takes the last PRETTY_NAME
 * line, unquotes it as a shell word and passes it, null-terminated, through readUtf16Buffer so the
 * caller's byte size is enforced.
 */
#include "common/platform/SystemInfo.hpp"

#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <sstream>
#include <string_view>

#include "common/platform/FileContent.hpp"
#include "common/platform/MachinePaths.hpp"
#include "common/platform/Utf16Buffer.hpp"

namespace quenmark::platform {

namespace {

// glibc exposes the GNU strerror_r unless asked otherwise; both forms are
// handled so that the unknown-number case is recognised either way.
[[maybe_unused]] const char* errorTextResult(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
// The overload is chosen by strerror_r's return type. The int form means the buffer was filled
// when it returns 0; the char* form may point to a static string instead of the buffer.
[[maybe_unused]] const char* errorTextResult(const char* result, const char*) { return result; }

// Listed in priority order; open stops at the first file it can read.
constexpr const char* kOsReleaseFiles[] = {"/etc/os-release", "/usr/lib/os-release"};
constexpr std::string_view kPrettyNameKey = "PRETTY_NAME=";

// The value of an os-release assignment, read as a shell word: quotes removed,
// backslash escapes resolved, unquoted white space ends it.
std::string shellValue(const std::string& raw) {
    // These are the characters a backslash may escape inside double quotes, as in a POSIX shell.
    constexpr std::string_view escapedInDoubleQuotes = "\"\\$`";
    std::string value;
    char quote = '\0';
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // Outside quotes a backslash escapes any next character. Inside double quotes it escapes
        // only the four characters above. A final backslash with nothing after it is kept.
        const bool escapes =
            i + 1 < raw.size() && (quote == '\0' || escapedInDoubleQuotes.find(raw[i + 1]) != std::string_view::npos);
        if (quote != '\0' && c == quote) {
            quote = '\0';
        } else if (quote == '\'') {
            value += c;
        } else if (c == '\\' && escapes) {
            value += raw[++i];
        } else if (quote == '\0' && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote == '\0' && std::isspace(static_cast<unsigned char>(c))) {
            break;
        } else {
            value += c;
        }
    }
    return value;
}

// The last PRETTY_NAME assignment wins, as when the file is sourced.
std::optional<std::string> prettyName(const std::string& content) {
    // Only lines that begin exactly with the key count, with no leading space. A carriage return
    // left at the end of a CRLF line ends an unquoted value as white space.
    std::optional<std::string> value;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, kPrettyNameKey.size(), kPrettyNameKey) == 0) {
            value = shellValue(line.substr(kPrettyNameKey.size()));
        }
    }
    return value;
}

}  // namespace

// The 256-byte buffer holds the text for the XSI form. An empty text, or one that starts with
// "Unknown error", gives nullopt.
std::optional<std::string> systemErrorText(int errorNumber) {
    std::array<char, 256> buffer{};
    const char* text = errorTextResult(strerror_r(errorNumber, buffer.data(), buffer.size()), buffer.data());
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    const std::string result(text);
    if (result.rfind("Unknown error", 0) == 0) {
        return std::nullopt;
    }
    return result;
}

std::string executablePath() {
    std::array<char, PATH_MAX> buffer{};
    // readlink does not write a terminating null. A result that fills the whole buffer may have
    // been cut short, so it is treated as failure.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return "";
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<std::string> computerName() {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    // One byte less is passed, so the last byte stays zero even if a truncated host name comes
    // back without a terminator.
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
        return std::nullopt;
    }
    return std::string(buffer.data());
}

// Returns the errno of the last file tried, or EINVAL at once when a machine path cannot be
// formed. opened is set only on success.
int ProductNameSource::open() {
    int result = ENOENT;
    for (const char* file : kOsReleaseFiles) {
        const auto path = machinePath(file);
        if (!path) {
            return EINVAL;
        }
        result = readFileContent(*path, content);
        if (result == 0) {
            opened = true;
            return 0;
        }
    }
    return result;
}

int ProductNameSource::query(std::size_t bufferBytes, std::string& text) const {
    if (!opened) {
        return EBADF;
    }
    const auto value = prettyName(content);
    if (!value) {
        return ENOENT;
    }
    // The null terminator is appended so that it counts toward bufferBytes. "Linux" becomes 6
    // units, which is 12 bytes, so a bufferBytes of 11 gives ERANGE.
    return readUtf16Buffer(toUtf16(*value) + u'\0', bufferBytes, text);
}

}  // namespace quenmark::platform
