#pragma once

#include <cstddef>
#include <string>

namespace quenmark::http {

// The writers build a message's header block in one string and hand it to
// the stream in one write: every insertion into a stream costs a sentry.

/// Appends name, value and "\r\n"; name carries its ": ".
inline void appendHeaderLine(std::string& text, const char* name, const std::string& value) {
    text += name;
    text += value;
    text += "\r\n";
}

/// Appends the header line only when the value is not empty.
inline void appendHeaderLineIfSet(std::string& text, const char* name, const std::string& value) {
    if (!value.empty()) {
        appendHeaderLine(text, name, value);
    }
}

/// Room for the header block of a usual message, so that it grows once at most.
constexpr std::size_t kHeaderBlockReserve = 256;

}  // namespace quenmark::http
