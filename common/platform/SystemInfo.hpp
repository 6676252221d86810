#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Facts about this machine and this process.
namespace quenmark::platform {

/// The C library's text for an errno value; empty when it has none (glibc's
/// "Unknown error N" counts as none).
std::optional<std::string> systemErrorText(int errorNumber);

/// Full path of the running executable (from /proc/self/exe); empty when it
/// cannot be read.
std::string executablePath();

/// The host name of this computer (gethostname); empty when it fails.
std::optional<std::string> computerName();

/// Where the operating system's product name comes from: the os-release file
/// ($QUENMARK_ROOT/etc/os-release, else $QUENMARK_ROOT/usr/lib/os-release),
/// read in two steps like a registry value. Results are errno values.
class ProductNameSource {
public:
    /// Opens the os-release file: 0, or an errno value when neither can be read.
    int open();
    /// The PRETTY_NAME value, unquoted, up to the first null character or the
    /// buffer's end (sizes counted in UTF-16 bytes, as a registry read does).
    /// 0, ENOENT when it has no PRETTY_NAME, ERANGE when the text and its
    /// terminating null do not fit into bufferBytes.
    int query(std::size_t bufferBytes, std::string& text) const;

private:
    std::string content;
    bool opened = false;
};

}  // namespace quenmark::platform
