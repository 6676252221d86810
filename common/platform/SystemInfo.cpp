#include "common/platform/SystemInfo.hpp"

#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace quenmark::platform {

namespace {

// glibc exposes the GNU strerror_r unless asked otherwise; both forms are
// handled so that the unknown-number case is recognised either way.
[[maybe_unused]] const char* errorTextResult(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* errorTextResult(const char* result, const char*) { return result; }

}  // namespace

std::optional<std::string> systemErrorText(int errorNumber) {
    std::array<char, 256> buffer{};
    const char* text = errorTextResult(strerror_r(errorNumber, buffer.data(), buffer.size()), buffer.data());
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    const std::string result(text);
    if (result.rfind("Unknown error", 0) == 0) {
        return std::nullopt;
    }
    return result;
}

std::string executablePath() {
    std::array<char, PATH_MAX> buffer{};
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return "";
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<std::string> computerName() {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
        return std::nullopt;
    }
    return std::string(buffer.data());
}

// Replaced by the os-release reader.
int ProductNameSource::open() { return ENOENT; }
int ProductNameSource::query(std::size_t, std::string&) const { return ENOENT; }

}  // namespace quenmark::platform
