#include "tests/support/MountNamespace.hpp"

#include <sched.h>
#include <string.h>
#include <sys/mount.h>

#include <cerrno>
#include <stdexcept>

namespace quenmark::test {

std::optional<std::string> bindInPrivateMounts(const std::string& folder, const std::string& alias) {
    if (::unshare(CLONE_NEWNS) != 0) {
        const int error = errno;
        if (error == EPERM || error == EINVAL || error == ENOSYS) {
            return std::string("mount namespaces are not permitted here (unshare: ") + ::strerror(error) +
                   "); this test binds a folder at a second path and runs only inside one";
        }
        throw std::runtime_error(std::string("unshare(CLONE_NEWNS) failed: ") + ::strerror(error));
    }
    // Shared propagation would carry the bind out to the machine's mounts. In
    // a chroot the root is no mount point (EINVAL): nothing can be made
    // private there, so the test does not run.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        const int error = errno;
        if (error == EINVAL || error == EPERM || error == EACCES) {
            return std::string("the mounts cannot be made private here (mount of /: ") + ::strerror(error) +
                   "; the root is no mount point in a chroot); this test binds a folder at a second path";
        }
        throw std::runtime_error(std::string("cannot make the mounts private: ") + ::strerror(error));
    }
    if (::mount(folder.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        const int error = errno;
        if (error == EPERM || error == EACCES) {
            return std::string("mounts are not permitted here (mount: ") + ::strerror(error) +
                   "); this test binds a folder at a second path";
        }
        throw std::runtime_error("cannot bind " + folder + " at " + alias + ": " + ::strerror(error));
    }
    return std::nullopt;
}

}  // namespace quenmark::test
