/*
 * Checks two process-wide signal settings: stop signals blocked so that threads started afterwards
 * also block them, and SIGPIPE ignored so that writes to a broken pipe fail with an error.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>

#include "common/platform/FileDescriptor.hpp"
#include "common/platform/ProcessSignals.hpp"

namespace {

using namespace quenmark::platform;

TEST(ProcessSignalsTest, ThreadsStartedLaterInheritTheBlockedStopSignals) {
    ASSERT_EQ(blockStopSignals(), 0);
    // std::launch::async runs the lambda on a new thread, which under POSIX inherits its creator's
    // signal mask; passing a null set only reads that mask.
    auto blocked = std::async(std::launch::async, [] {
        sigset_t mask;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGHUP) == 1 &&
               sigismember(&mask, SIGQUIT) == 1;
    });
    EXPECT_TRUE(blocked.get());
}

TEST(ProcessSignalsTest, WritingToAClosedPipeFailsInsteadOfEndingTheProcess) {
    ASSERT_EQ(ignoreBrokenPipe(), 0);
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe(ends.data()), 0);
    const FileDescriptor writeEnd(ends[1]);
    ::close(ends[0]);
    EXPECT_EQ(::write(writeEnd.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

}  // namespace
