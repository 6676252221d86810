#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "common/connection/BodyBudget.hpp"

namespace {

using quenmark::transport::BodyBudget;

TEST(BodyBudgetTest, ReservesAndGrowsUpToTheLimitAndTakesBackWhatIsReleased) {
    const auto budget = std::make_shared<BodyBudget>(100);
    auto first = budget->tryReserve(30);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->tryGrow(30));
    EXPECT_EQ(first->bytes(), 60u);
    EXPECT_FALSE(budget->tryReserve(41));
    EXPECT_FALSE(budget->tryReserve(std::numeric_limits<std::size_t>::max()));
    auto second = budget->tryReserve(40);
    ASSERT_TRUE(second);
    EXPECT_EQ(budget->inUse(), 100u);
    // Growing past the limit takes nothing and keeps what was held.
    EXPECT_FALSE(second->tryGrow(1));
    EXPECT_FALSE(first->tryGrow(std::numeric_limits<std::size_t>::max()));
    EXPECT_EQ(second->bytes(), 40u);
    EXPECT_EQ(budget->inUse(), 100u);
    // Holding nothing of a budget, there is nothing to grow.
    BodyBudget::Reservation none;
    EXPECT_FALSE(none.tryGrow(1));

    // Moved, the bytes are given back once, by the new holder.
    BodyBudget::Reservation moved = std::move(*first);
    first.reset();
    EXPECT_EQ(budget->inUse(), 100u);
    moved.release();
    moved.release();
    EXPECT_EQ(budget->inUse(), 40u);
    second.reset();
    EXPECT_EQ(budget->inUse(), 0u);
}

// Connections on every pool thread share one budget: together they never pass it.
TEST(BodyBudgetTest, ThreadsSharingTheBudgetNeverPassTheLimit) {
    const auto budget = std::make_shared<BodyBudget>(100);
    std::atomic<std::size_t> mostSeen{0};
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // As a body's storage does: a first part, then more.
                auto reservation = budget->tryReserve(10);
                if (reservation && reservation->tryGrow(20)) {
                    ++granted;
                    std::size_t seen = mostSeen.load();
                    const std::size_t now = budget->inUse();
                    while (now > seen && !mostSeen.compare_exchange_weak(seen, now)) {
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_LE(mostSeen.load(), budget->limit());
    EXPECT_GT(granted.load(), 0);
    EXPECT_EQ(budget->inUse(), 0u);
}

}  // namespace
