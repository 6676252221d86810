#pragma once

#include <string>

namespace quenmark::test {

/// The service the tests install.
inline constexpr const char* kServiceName = "orvowebservices-wolproxy";
/// Its display name, which becomes the unit's description.
inline constexpr const char* kServiceDisplayName = "Quenmark Orvo WebServices Wake On Lan Proxy";
/// Its unit file, relative to the machine root.
inline constexpr const char* kServiceUnitFile = "etc/systemd/system/orvowebservices-wolproxy.service";

/// The unit file the service manager writes, with description and the ExecStart value as they stand in it.
std::string serviceUnit(const std::string& description, const std::string& execStart);

}  // namespace quenmark::test
