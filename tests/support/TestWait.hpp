#pragma once

#include <chrono>
#include <functional>
#include <future>

namespace quenmark::test {

/// The longest any test waits for anything; past it a hang is assumed. Generous, because a loaded
/// machine running the sanitised binaries in parallel can be slow; a passing wait returns at once.
inline constexpr std::chrono::seconds kMaxTestWait{20};

/// Polls condition until it holds or timeout passes; true when it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kMaxTestWait);

/// Waits for a future within timeout; true when it became ready.
template <typename T>
bool waitFor(const std::future<T>& future, std::chrono::milliseconds timeout = kMaxTestWait) {
    return future.wait_for(timeout) == std::future_status::ready;
}

}  // namespace quenmark::test
