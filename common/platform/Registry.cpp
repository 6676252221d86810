#include "common/platform/Registry.hpp"

#include <cerrno>

// Placeholder until the file-backed store lands.
namespace quenmark::platform {
int regOpenKey(const std::string&, RegistryKey&) { return ENOENT; }
int regCreateKey(const std::string&, RegistryKey&) { return ENOSYS; }
int regCloseKey(RegistryKey&) { return EBADF; }
int regQueryStringValue(const RegistryKey&, const std::string&, std::size_t, std::string&, DWORD*) { return ENOENT; }
int regSetStringValue(const RegistryKey&, const std::string&, DWORD, const std::string&) { return ENOSYS; }
int regSetDwordValue(const RegistryKey&, const std::string&, DWORD) { return ENOSYS; }
int regDeleteKey(const std::string&) { return ENOENT; }
}  // namespace quenmark::platform
