#pragma once

#include <cstdint>
#include <string>

// Texts about the system: error descriptions and the operating system's name.
namespace quenmark::utils {

/// The system's description of an error number, trimmed, or
/// "Error while converting error-number to string!" when it has none.
std::string errorNumberToString(std::int32_t errorNumber);

/// The operating system's product name, read anew on every call; "" on
/// failure, which is reported on standard error.
std::string getWindowsVersion();

}  // namespace quenmark::utils
