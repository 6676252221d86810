#pragma once

#include <string>

namespace quenmark::platform {

/// Reads a whole file. Returns 0 and sets content, or the errno value of the
/// failing call (EISDIR for a folder).
int readFileContent(const std::string& path, std::string& content);

}  // namespace quenmark::platform
