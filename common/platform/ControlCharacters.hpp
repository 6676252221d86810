#pragma once

#include <cstddef>
#include <string>

namespace quenmark::platform {

/// How much of a text from a client a log line quotes.
inline constexpr std::size_t kClientTextLogBytes = 256;

/// text with "\\" doubled and every control character written as an escape
/// ("\\n", "\\r", "\\t", else "\\xHH"), so that text from outside cannot start a
/// log line of its own.
std::string escapeControlCharacters(const std::string& text);

/// Text from a client as a log line may quote it: at most maxBytes of it
/// (never ending inside a UTF-8 character), escaped, and when it was longer,
/// "…" and its full length, so that no client can make a log line large.
std::string escapeClientText(const std::string& text, std::size_t maxBytes = kClientTextLogBytes);

}  // namespace quenmark::platform
