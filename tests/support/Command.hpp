#pragma once

#include <string>

namespace quenmark::test {

/// Runs command in the shell and returns what it wrote to standard output and
/// error. Arguments must be plain (temporary paths, fixed words): nothing is quoted.
std::string runCommand(const std::string& command);

}  // namespace quenmark::test
