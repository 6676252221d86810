#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include "common/platform/DescriptorLimit.hpp"

namespace {

using quenmark::platform::raiseDescriptorLimit;

// In a child, so that the test process keeps its own limits.
TEST(DescriptorLimitDeathTest, RaisesTheSoftLimitToTheHardLimit) {
    EXPECT_EXIT(
        {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            const rlim_t low = limit.rlim_max < 256 ? limit.rlim_max : 256;
            limit.rlim_cur = low;
            setrlimit(RLIMIT_NOFILE, &limit);
            const auto raised = raiseDescriptorLimit();
            getrlimit(RLIMIT_NOFILE, &limit);
            const bool ok = raised.error == 0 && raised.softBefore == low && raised.soft == limit.rlim_max &&
                            raised.hard == limit.rlim_max && limit.rlim_cur == limit.rlim_max;
            // Raised already, it stays as it is.
            const auto again = raiseDescriptorLimit();
            const bool unchanged =
                again.error == 0 && again.softBefore == limit.rlim_max && again.soft == limit.rlim_max;
            // Without exit handlers: the forked child must not wait for the parent's logging threads.
            std::_Exit(ok && unchanged ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
