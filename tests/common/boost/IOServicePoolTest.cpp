/*
 * Tests IOServicePool, a set of io_context objects run by worker threads. getIOService hands
 * contexts out in rotation, claimLeastBusy picks one by its count of live claims, run starts the
 * workers and stop ends them within a timeout. The fixture captures log output, so the cases also
 * check the warning for a throwing handler and the error logged when stop must force the workers
 * down. Several cases call stop in awkward places: before run, from one of its own workers, or
 * while a handler still takes contexts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/boost/IOServicePool.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TestWait.hpp"

namespace {

using quenmark::boostutils::IOServicePool;
using quenmark::test::kMaxTestWait;
using quenmark::test::LogCaptureFixture;
using quenmark::test::waitFor;
using namespace std::chrono_literals;

// The exact text stop logs at ERROR when workers outlive its timeout; cases that expect a clean
// stop assert that it is absent.
constexpr const char* kForcedStop = "Not all worker threads exited on their own, forcing shutdown of worker threads!";

class IOServicePoolTest : public LogCaptureFixture {};

// Seven calls over three contexts: only three distinct contexts may appear, and calls 3 to 6 must
// repeat calls 0 to 3.
TEST_F(IOServicePoolTest, HandsOutContextsRoundRobin) {
    IOServicePool pool(3);
    std::vector<boost::asio::io_context*> seen;
    for (int i = 0; i < 7; ++i) {
        seen.push_back(&pool.getIOService());
    }
    EXPECT_EQ(std::set<boost::asio::io_context*>(seen.begin(), seen.end()).size(), 3u);
    for (int i = 3; i < 7; ++i) {
        EXPECT_EQ(seen[i], seen[i - 3]) << "call " << i;
    }
    // A zero timeout is enough because run was never called, so there are no workers to wait for.
    pool.stop(boost::posix_time::milliseconds(0));
}

// Each step claims a context (index into the pool's round-robin order) or gives back the claim of an earlier step;
// the pool's total follows.
TEST_F(IOServicePoolTest, ClaimsTheLeastBusyContextButNeverTheExcludedOne) {
    struct Step {
        bool claim;            // else release the claim taken at step `earlier`
        std::size_t expected;  // the context claimed, for a claim
        std::size_t earlier;   // the step whose claim is given back, for a release
    };
    // In the second row, claims take contexts 0, 1 and 2, and giving back step 1's claim leaves
    // context 1 least busy, so the next claim lands there. In the third row, with context 0
    // excluded, claims alternate 1, 2, 1, 2, and releasing step 0's claim (context 1) makes
    // context 1 the choice again. The last row shows that a pool of one returns its only context
    // even when it is excluded.
    const struct {
        const char* name;
        std::size_t size;
        int exclude;  // index of the context to exclude, -1 for none
        std::vector<Step> steps;
    } rows[] = {
        {"equals in round-robin order", 3, -1, {{true, 0, 0}, {true, 1, 0}, {true, 2, 0}, {true, 0, 0}}},
        {"a given-back claim frees its context",
         3,
         -1,
         {{true, 0, 0}, {true, 1, 0}, {true, 2, 0}, {false, 0, 1}, {true, 1, 0}}},
        {"never the excluded context",
         3,
         0,
         {{true, 1, 0}, {true, 2, 0}, {true, 1, 0}, {true, 2, 0}, {false, 0, 0}, {true, 1, 0}}},
        {"the excluded context when it is the only one", 1, 0, {{true, 0, 0}, {true, 0, 0}}},
    };
    for (const auto& row : rows) {
        IOServicePool pool(row.size);
        std::vector<boost::asio::io_context*> order;
        // Recording one full rotation gives the order that the expected indices refer to; the
        // first row shows that ties between equally busy contexts follow this order.
        for (std::size_t i = 0; i < pool.size(); ++i) {
            order.push_back(&pool.getIOService());  // leaves the round-robin index where it started
        }
        const boost::asio::io_context* exclude =
            row.exclude < 0 ? nullptr : order[static_cast<std::size_t>(row.exclude)];
        std::vector<IOServicePool::Claim> held;
        unsigned live = 0;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            const Step& step = row.steps[i];
            if (!step.claim) {
                // An empty Claim is pushed in place of the release so that held stays indexed by
                // step number.
                held[step.earlier].release();
                held.emplace_back();
                --live;
            } else {
                // Moving the claim into held keeps it live, and so counted by claimsHeld, until a
                // later step releases it.
                auto [context, claim] = pool.claimLeastBusy(exclude);
                EXPECT_EQ(&context, order[step.expected]) << row.name << ", step " << i;
                held.push_back(std::move(claim));
                ++live;
            }
            // After every step claimsHeld must equal the claims taken minus those given back.
            EXPECT_EQ(pool.claimsHeld(), live) << row.name << ", step " << i;
        }
        pool.stop(boost::posix_time::milliseconds(0));
    }
}

// Size 0 means one context per hardware thread, or 4 when hardware_concurrency reports 0.
TEST_F(IOServicePoolTest, SizeZeroTakesTheProcessorCount) {
    const std::size_t processors = boost::thread::hardware_concurrency();
    IOServicePool pool(0);
    EXPECT_EQ(pool.size(), processors != 0 ? processors : 4u);
}

// Handlers posted before run wait in their contexts; once run starts the workers, the two contexts
// handed out in turn run on different threads, neither of them the test thread.
TEST_F(IOServicePoolTest, WorkQueuedBeforeRunRunsOnItsOwnThread) {
    IOServicePool pool(2);
    std::promise<std::thread::id> first;
    std::promise<std::thread::id> second;
    boost::asio::post(pool.getIOService(), [&] { first.set_value(std::this_thread::get_id()); });
    boost::asio::post(pool.getIOService(), [&] { second.set_value(std::this_thread::get_id()); });
    auto firstId = first.get_future();
    auto secondId = second.get_future();
    pool.run();
    ASSERT_TRUE(waitFor(firstId));
    ASSERT_TRUE(waitFor(secondId));
    const auto firstThread = firstId.get();
    EXPECT_NE(firstThread, secondId.get());
    EXPECT_NE(firstThread, std::this_thread::get_id());
    pool.stop(boost::posix_time::seconds(5));
}

// With a single worker, the second handler can only run if the worker survived the exception; the
// exception is logged once at WARN.
TEST_F(IOServicePoolTest, ThrowingHandlerDoesNotEndItsWorker) {
    IOServicePool pool(1);
    pool.run();
    auto& context = pool.getIOService();
    boost::asio::post(context, [] { throw std::runtime_error("handler failure"); });
    std::promise<void> later;
    boost::asio::post(context, [&] { later.set_value(); });
    EXPECT_TRUE(waitFor(later.get_future()));
    pool.stop(boost::posix_time::seconds(5));
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, "handler failure"), 1u) << logs.dump();
}

// With no pending work the workers return on their own, so stop must finish well inside its
// ten-second timeout and must not log the forced shutdown.
TEST_F(IOServicePoolTest, StopWithoutPendingWorkReturnsAtOnce) {
    IOServicePool pool(4);
    pool.run();
    const auto start = std::chrono::steady_clock::now();
    pool.stop(boost::posix_time::seconds(10));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(logs.contains(kForcedStop));
}

TEST_F(IOServicePoolTest, StopForcesWorkersAfterTheTimeout) {
    IOServicePool pool(2);
    pool.run();
    std::atomic<bool> invoked{false};
    // A wait that will not complete within the test: the forced stop must end it.
    boost::asio::deadline_timer never(pool.getIOService(), boost::posix_time::hours(1));
    never.async_wait([&](const boost::system::error_code&) { invoked = true; });
    const auto start = std::chrono::steady_clock::now();
    // stop must wait for about its 200 ms timeout (190 ms leaves a little slack) before forcing
    // the workers, log the forced stop once, and return within the test's wait bound.
    pool.stop(boost::posix_time::milliseconds(200));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 190ms);
    EXPECT_LT(elapsed, kMaxTestWait);
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, kForcedStop), 1u);
    // The forced stop ends the timer wait without ever invoking its handler.
    EXPECT_FALSE(invoked);
}

// A timeout of 0 or 999 microseconds, below one millisecond, makes stop return at once despite a
// pending hour-long timer, and without the forced-stop error.
TEST_F(IOServicePoolTest, StopUnderOneMillisecondStopsAtOnce) {
    for (const auto timeout : {boost::posix_time::microseconds(0), boost::posix_time::microseconds(999)}) {
        IOServicePool pool(2);
        pool.run();
        boost::asio::deadline_timer never(pool.getIOService(), boost::posix_time::hours(1));
        never.async_wait([](const boost::system::error_code&) {});
        const auto start = std::chrono::steady_clock::now();
        pool.stop(timeout);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    EXPECT_FALSE(logs.contains(kForcedStop));
}

// Without run there are no workers, so stop must not sit out its ten-second timeout.
TEST_F(IOServicePoolTest, StopBeforeRunReturnsAtOnce) {
    IOServicePool pool(2);
    const auto start = std::chrono::steady_clock::now();
    pool.stop(boost::posix_time::seconds(10));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(logs.contains(kForcedStop));
}

// stop called from a handler on one of its own workers must join the other workers and return
// rather than wait on the thread it runs on.
TEST_F(IOServicePoolTest, StopFromOwnWorkerJoinsTheOthers) {
    IOServicePool pool(3);
    pool.run();
    std::promise<void> stopped;
    boost::asio::post(pool.getIOService(), [&] {
        pool.stop(boost::posix_time::seconds(5));
        stopped.set_value();
    });
    EXPECT_TRUE(waitFor(stopped.get_future()));
}

// The handler fires 100 ms into stop's wait and calls getIOService, which must not need anything
// stop holds while it waits.
TEST_F(IOServicePoolTest, WorkerMayTakeContextsWhileStopWaits) {
    IOServicePool pool(2);
    pool.run();
    std::promise<void> tookContext;
    auto& context = pool.getIOService();
    // The handler runs while stop waits for its worker; taking a context must not block on stop.
    boost::asio::deadline_timer delay(context, boost::posix_time::milliseconds(100));
    delay.async_wait([&](const boost::system::error_code&) {
        pool.getIOService();
        tookContext.set_value();
    });
    auto done = tookContext.get_future();
    pool.stop(boost::posix_time::seconds(5));
    // A zero wait: the promise must already be set when stop returns, because stop waited for the
    // worker running the handler.
    EXPECT_TRUE(waitFor(done, 0ms));
    EXPECT_FALSE(logs.contains(kForcedStop));
}

}  // namespace
