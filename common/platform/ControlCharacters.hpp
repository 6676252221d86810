#pragma once

#include <string>

namespace quenmark::platform {

/// text with "\\" doubled and every control character written as an escape
/// ("\\n", "\\r", "\\t", else "\\xHH"), so that text from outside cannot start a
/// log line of its own.
std::string escapeControlCharacters(const std::string& text);

}  // namespace quenmark::platform
