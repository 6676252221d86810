#pragma once

#include <optional>
#include <string>

// Machine-wide paths. Every one of them lives under the folder named by the
// environment variable QUENMARK_ROOT when it is set and not empty, so that
// tests and unprivileged users can run the whole service in a private folder.
namespace quenmark::platform {

/// Name of the environment variable that prefixes every machine-wide path.
inline constexpr const char* kRootVariable = "QUENMARK_ROOT";

/// The machine-wide location of an absolute system path such as "/var/lib":
/// the path itself, or $QUENMARK_ROOT followed by it. Empty when
/// QUENMARK_ROOT is set to a relative path.
std::optional<std::string> machinePath(const std::string& systemPath);

/// The machine-wide application-data folder ($QUENMARK_ROOT/var/lib) without a
/// trailing "/". It is looked up, never created. Returns 0 and sets folder, or
/// an errno value: ENOENT when it is missing, ENOTDIR when it is no directory,
/// EINVAL when QUENMARK_ROOT is relative.
int commonAppDataFolder(std::string& folder);

/// The system's bundle of trusted root certificates in PEM form
/// ($QUENMARK_ROOT/etc/ssl/certs/ca-certificates.crt); empty when
/// QUENMARK_ROOT is relative.
std::string trustedRootBundlePath();

}  // namespace quenmark::platform
