/*
 * Maps machine-wide system paths under the optional root folder named by the environment and looks
 * up two of them; the variable is read afresh at each call.
 */
#include "common/platform/MachinePaths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace quenmark::platform {

std::optional<std::string> machinePath(const std::string& systemPath) {
    const char* root = std::getenv(kRootVariable);
    if (root == nullptr || *root == '\0') {
        return systemPath;
    }
    const std::string rootPath(root);
    // A relative root is refused, since it would depend on the working folder.
    if (rootPath.front() != '/') {
        return std::nullopt;
    }
    // "/tmp/root/" + "/var/lib" must not become "/tmp/root//var/lib".
    const std::size_t end = rootPath.find_last_not_of('/');
    // A root of "/" has no other character, so npos leaves an empty prefix and "/var/lib" stays as
    // it is.
    return rootPath.substr(0, end == std::string::npos ? 0 : end + 1) + systemPath;
}

int commonAppDataFolder(std::string& folder) {
    const auto path = machinePath("/var/lib");
    if (!path) {
        return EINVAL;
    }
    struct stat status {};
    if (::stat(path->c_str(), &status) != 0) {
        return errno;
    }
    if (!S_ISDIR(status.st_mode)) {
        return ENOTDIR;
    }
    folder = *path;
    return 0;
}

std::string trustedRootBundlePath() { return machinePath("/etc/ssl/certs/ca-certificates.crt").value_or(""); }

}  // namespace quenmark::platform
