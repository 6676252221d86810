/*
 * Helpers for the proxy's file locations: make sure a directory exists, test whether a path
 * exists, and find the install directory, either from a registry value or from the running
 * executable's path. Directory results end in '/', so callers can append a file name directly. An
 * empty string means the directory could not be found.
 */
#include "wolproxy/include/appcontext/FileSystemOperations.hpp"

#include <boost/filesystem/operations.hpp>
#include <cstdio>

#include "common/platform/Registry.hpp"
#include "common/platform/SystemInfo.hpp"

namespace quenmark::pelorvowebservices {

namespace {

constexpr const char* kSettingsKey = "Software\\Quenmark\\OrvoWOLProxy\\";
// The byte limit passed to regQueryStringValue when reading the InstallDir value.
constexpr std::size_t kInstallDirBufferBytes = 510;

std::string withTrailingSlash(std::string directory) {
    // An empty result stays empty, so callers still see the failure; "C:/app" becomes "C:/app/".
    if (!directory.empty() && directory.back() != '/') {
        directory += '/';
    }
    return directory;
}

}  // namespace

bool createDirectoryIfMissing(const std::string& path) {
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(path, ec);
    // Any readable status other than file_not_found counts as present, even a regular file. A
    // status error falls through to create_directories, which reports it.
    if (!ec && status.type() != boost::filesystem::file_not_found) {
        return true;
    }
    boost::filesystem::create_directories(path, ec);
    if (ec) {
        std::fprintf(stderr, "Error while creating directory %s. Error was: %s\n", path.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

bool fileExists(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(path, ec);
    // A status error and a missing path both count as absent.
    return !ec && status.type() != boost::filesystem::status_error &&
           status.type() != boost::filesystem::file_not_found;
}

std::string getInstallDirFromRegistry() {
    platform::RegistryKey key;
    if (platform::regOpenKey(kSettingsKey, key) != 0) {
        return "";
    }
    std::string directory;
    const int result = platform::regQueryStringValue(key, "InstallDir", kInstallDirBufferBytes, directory);
    // The key is closed before the result is checked, so it is closed on success and on failure.
    platform::regCloseKey(key);
    return result == 0 ? withTrailingSlash(std::move(directory)) : "";
}

std::string getExecutableDirectory() {
    const std::string path = platform::executablePath();
    const auto slash = path.rfind('/');
    // The slash is kept: "/opt/p/bin" gives "/opt/p/", and a path with no '/' gives an empty
    // string.
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace quenmark::pelorvowebservices
