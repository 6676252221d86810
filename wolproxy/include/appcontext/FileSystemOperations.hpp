#pragma once

#include <string>

// File-system and installation lookups of the application context. Paths are
// UTF-8; directory results end in "/".
namespace quenmark::pelorvowebservices {

/// Creates path with its missing parents unless something exists there; false
/// (with the reason on standard error) when that fails.
bool createDirectoryIfMissing(const std::string& path);

/// True when a file system object of any kind exists at path; false for "".
bool fileExists(const std::string& path);

/// The registry value "InstallDir" with a trailing "/"; empty when it cannot be read.
std::string getInstallDirFromRegistry();

/// The directory of the running executable with its trailing "/"; empty when unknown.
std::string getExecutableDirectory();

}  // namespace quenmark::pelorvowebservices
