#include "tests/support/NetworkNamespace.hpp"

#include <sched.h>
#include <string.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace quenmark::test {

std::optional<std::string> enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        const int error = errno;
        // Only these errors count as a refused namespace; any other errno throws below.
        if (error == EPERM || error == EINVAL || error == ENOSYS) {
            return std::string("network namespaces are not permitted here (unshare: ") + ::strerror(error) +
                   "); this test sends broadcasts and runs only inside one";
        }
        throw std::runtime_error(std::string("unshare(CLONE_NEWNET) failed: ") + ::strerror(error));
    }
    // Broadcasts to 255.255.255.255 go to loopback only: the namespace has no other interface.
    if (std::system("ip link set lo up && ip route add 255.255.255.255/32 dev lo") != 0) {
        throw std::runtime_error("cannot set up loopback in the private network namespace (is iproute2 installed?)");
    }
    return std::nullopt;
}

}  // namespace quenmark::test
