/*
 * Checks how the console-control layer maps POSIX stop signals to console control events after
 * blockStopSignals and setConsoleCtrlHandler have run, as they do at program start. SIGINT,
 * SIGTERM and SIGHUP reach the handler as CTRL_C_EVENT, SIGQUIT arrives as CTRL_BREAK_EVENT, and a
 * null handler is refused with EINVAL.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "common/platform/ConsoleControl.hpp"
#include "common/platform/ProcessSignals.hpp"

namespace {

using namespace quenmark::platform;

// Shared with the handler and reset in SetUp, so each test starts with true and -1.
std::atomic<bool> runningFlag{true};
std::atomic<int> lastControl{-1};

// Like the console handler of the program: only stores to atomics.
bool consoleCtrlHandler(const DWORD ctrlType) {
    lastControl = static_cast<int>(ctrlType);
    if (ctrlType == CTRL_C_EVENT) {
        runningFlag = false;
    }
    return true;
}

class ConsoleControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // As the program entry does before any other thread exists.
        ASSERT_EQ(blockStopSignals(), 0);
        ASSERT_EQ(setConsoleCtrlHandler(consoleCtrlHandler), 0);
        runningFlag = true;
        lastControl = -1;
    }
};

TEST_F(ConsoleControlTest, InterruptTerminateAndHangupClearTheRunningFlag) {
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        runningFlag = true;
        ASSERT_EQ(::raise(signalNumber), 0);
        // Checked straight after raise returns, with no wait.
        EXPECT_FALSE(runningFlag) << strsignal(signalNumber);
        EXPECT_EQ(lastControl, static_cast<int>(CTRL_C_EVENT)) << strsignal(signalNumber);
    }
}

TEST_F(ConsoleControlTest, QuitIsIgnoredLikeControlBreak) {
    ASSERT_EQ(::raise(SIGQUIT), 0);
    // SIGQUIT reaches the handler as CTRL_BREAK_EVENT, and the flag stays true because the handler
    // clears it only for CTRL_C_EVENT.
    EXPECT_TRUE(runningFlag);
    EXPECT_EQ(lastControl, static_cast<int>(CTRL_BREAK_EVENT));
}

TEST(ConsoleControlSetupTest, NullHandlerIsRejected) { EXPECT_EQ(setConsoleCtrlHandler(nullptr), EINVAL); }

}  // namespace
