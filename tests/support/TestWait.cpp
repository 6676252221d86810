#include "tests/support/TestWait.hpp"

#include <thread>

namespace quenmark::test {

// Polls the condition every 2 ms until it holds or the deadline passes. The condition is checked
// before the deadline, so even a zero timeout tries it once.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace quenmark::test
