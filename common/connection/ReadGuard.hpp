#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace log4cplus {
class Logger;
}

namespace quenmark::transport {

/// Allows one outstanding read per connection. A read takes the guard; only
/// clear, which the owner calls at the start of its read completion, frees it.
class ReadGuard {
public:
    /// Reports why starting a read failed; closes the connection.
    using Fail = std::function<void(const std::string& reason)>;

    /// Takes the guard; when a read is pending already, writes the ERROR line and returns false.
    bool take(const log4cplus::Logger& logger, const std::string& prefix, const std::string& operation);
    /// Runs start; when it throws, writes a DEBUG line and calls fail. The guard stays taken either way.
    void start(const log4cplus::Logger& logger, const std::string& prefix, const std::string& operation,
               const std::string& catchAllReason, const std::function<void()>& start, const Fail& fail);
    /// True while a read is outstanding.
    bool isPending() const noexcept { return readPending; }
    /// Frees the guard.
    void clear() noexcept { readPending.exchange(false); }

private:
    std::atomic<bool> readPending{false};
};

}  // namespace quenmark::transport
