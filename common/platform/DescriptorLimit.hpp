#pragma once

#include <sys/resource.h>

namespace quenmark::platform {

/// The open-file limits of the process around raiseDescriptorLimit.
struct DescriptorLimit {
    rlim_t softBefore = 0;  // the soft limit found
    rlim_t soft = 0;        // the soft limit in force afterwards
    rlim_t hard = 0;        // the hard limit
    int error = 0;          // 0, or the errno value of the failed getrlimit or setrlimit
};

/// Raises the soft limit of open files to the hard limit. A service manager
/// starts the process with a low soft limit (1024) and a far higher hard one,
/// and every client connection takes a descriptor.
DescriptorLimit raiseDescriptorLimit();

}  // namespace quenmark::platform
