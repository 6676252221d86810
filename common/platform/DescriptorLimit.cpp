/*
 * Reads the process's open-file limits and lifts the soft one to the hard one, recording the
 * limits before and after and the errno of any failed call.
 */
#include "common/platform/DescriptorLimit.hpp"

#include <cerrno>

namespace quenmark::platform {

DescriptorLimit raiseDescriptorLimit() {
    DescriptorLimit result;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = errno;
        return result;
    }
    result.softBefore = limit.rlim_cur;
    result.soft = limit.rlim_cur;
    result.hard = limit.rlim_max;
    if (limit.rlim_cur == limit.rlim_max) {
        return result;
    }
    limit.rlim_cur = limit.rlim_max;
    // If this fails, soft keeps the old value and equals softBefore.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = errno;
        return result;
    }
    result.soft = limit.rlim_max;
    return result;
}

}  // namespace quenmark::platform
