#include "common/http/ContentDisposition.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <climits>
#include <cstdlib>
#include <vector>

namespace quenmark::http {

namespace {

constexpr const char* kWhitespace = " \t\n\r\v\f";

log4cplus::Logger initLoggerContentDisposition() { return log4cplus::Logger::getInstance("ContentDisposition"); }

// Not const: the log macros copy a const logger, and with it its shared
// reference count, at every statement, even when the level is off.
log4cplus::Logger& logger() {
    static log4cplus::Logger instance = initLoggerContentDisposition();
    return instance;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(kWhitespace);
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

/// Splits at every separator, keeping empty pieces.
std::vector<std::string> splitKeepingEmpty(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (auto found = text.find(separator); found != std::string::npos; found = text.find(separator, start)) {
        pieces.push_back(text.substr(start, found - start));
        start = found + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// Whether the separator at position belongs to the root ("/", "C:/", "//server/").
bool isRootSeparator(const std::string& path, std::size_t position) {
    while (position > 0 && isSeparator(path[position - 1])) {
        --position;
    }
    if (position == 0) {
        return true;
    }
    if (position == 2 && isAsciiLetter(path[0]) && path[1] == ':') {
        return true;
    }
    if (position < 3 || !isSeparator(path[0]) || !isSeparator(path[1])) {
        return false;
    }
    return path.find_first_of("/\\", 2) == position;
}

/// Start of the final component under the Windows path rules; 0 when the whole text is it.
std::size_t filenamePosition(const std::string& path) {
    const std::size_t end = path.size();
    if (end == 2 && isSeparator(path[0]) && isSeparator(path[1])) {
        return 0;
    }
    if (end != 0 && isSeparator(path[end - 1])) {
        return end - 1;
    }
    auto position = path.find_last_of("/\\");
    if (position == std::string::npos && end > 1) {
        position = path.find_last_of(':', end - 2);  // "C:name": the drive is not part of the name
    }
    const bool wholeText = position == std::string::npos || (position == 1 && isSeparator(path[0]));
    return wholeText ? 0 : position + 1;
}

/// The final component of a file name, by the Windows rules: both "/" and "\"
/// separate, a drive prefix is dropped, a trailing separator gives ".".
std::string windowsFilename(const std::string& path) {
    const std::size_t position = filenamePosition(path);
    if (!path.empty() && position != 0 && isSeparator(path[position]) && !isRootSeparator(path, position)) {
        return ".";
    }
    return path.substr(position);
}

/// The decimal number at the start of the text, clamped to the signed 32-bit range.
std::int64_t leadingInt32(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return std::clamp<long long>(value, INT32_MIN, INT32_MAX);
}

}  // namespace

bool ContentDisposition::parseContentDisposition(const std::string& value, const std::string& logPrefix) {
    const std::string text = trimmed(value);
    if (text.find(';') == std::string::npos) {
        type = text;
        parsed = true;
        return true;
    }
    const auto parts = splitKeepingEmpty(text, ';');
    type = trimmed(parts.front());
    for (std::size_t i = 1; i < parts.size(); ++i) {
        parseParameter(parts[i], logPrefix);
    }
    parsed = true;
    return true;
}

void ContentDisposition::parseParameter(const std::string& part, const std::string& logPrefix) {
    const auto pieces = splitKeepingEmpty(part, '=');
    if (pieces.size() != 2) {
        LOG4CPLUS_ERROR(logger(), logPrefix << "not handled content-disposition parameter: '" << part << "'");
        return;
    }
    const std::string name = trimmed(pieces[0]);
    std::string parameter = trimmed(pieces[1]);
    if (parameter.empty()) {
        LOG4CPLUS_ERROR(logger(), logPrefix << "There was no parameter value for parameter : '" << name << "'");
        return;
    }
    if (parameter.size() >= 2 && parameter.front() == '"' && parameter.back() == '"') {
        parameter = parameter.substr(1, parameter.size() - 2);
    }
    using boost::algorithm::iequals;
    if (iequals(name, "filename")) {
        filename = windowsFilename(trimmed(parameter));
    } else if (iequals(name, "filename*")) {
        LOG4CPLUS_ERROR(logger(), logPrefix << "NOT IMPLEMENTED filename* (filename with encodings), ignoring for "
                                               "now, but needs implementation: ''");
    } else if (iequals(name, "creation-date")) {
        creationDate = parameter;
    } else if (iequals(name, "modification-date")) {
        modificationDate = parameter;
    } else if (iequals(name, "read-date")) {
        readDate = parameter;
    } else if (iequals(name, "size")) {
        size = leadingInt32(parameter);
    } else {
        LOG4CPLUS_ERROR(logger(),
                        logPrefix << "Parameter '" << name << "' with value '" << parameter << "' was not recognized!");
    }
}

void ContentDisposition::reset() {
    parsed = false;
    type.clear();
    filename.clear();
    creationDate.clear();
    modificationDate.clear();
    readDate.clear();
    size = 0;
}

}  // namespace quenmark::http
