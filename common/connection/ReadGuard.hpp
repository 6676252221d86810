#pragma once

#include <atomic>
#include <exception>
#include <string>

namespace log4cplus {
class Logger;
}

namespace quenmark::transport {

/// Allows one outstanding read per connection. A read takes the guard; only
/// clear, which the owner calls at the start of its read completion, frees it.
/// The owner's log prefix is asked for only when a line is written, since
/// reads are started for every request.
class ReadGuard {
public:
    /// Takes the guard; when a read is pending already, writes the ERROR line (after prefix()) and returns false.
    template <typename Prefix>
    bool take(const log4cplus::Logger& logger, const Prefix& prefix, const char* operation) {
        if (readPending) {
            refuse(logger, prefix(), operation);
            return false;
        }
        readPending = true;
        return true;
    }
    /// Runs startRead; when it throws, writes a DEBUG line and calls fail with the reason. The guard stays
    /// taken either way.
    template <typename Prefix, typename Start, typename Fail>
    void start(const log4cplus::Logger& logger, const Prefix& prefix, const char* operation, const char* catchAllReason,
               const Start& startRead, const Fail& fail) {
        try {
            startRead();
        } catch (const std::exception& e) {  // boost::system::system_error included
            reportThrow(logger, prefix(), operation, e.what());
            fail(std::string(e.what()));
        } catch (...) {
            reportThrow(logger, prefix(), operation, nullptr);
            fail(std::string(catchAllReason));
        }
    }
    /// True while a read is outstanding.
    bool isPending() const noexcept { return readPending; }
    /// Frees the guard.
    void clear() noexcept { readPending.exchange(false); }

private:
    static void refuse(const log4cplus::Logger& logger, const std::string& prefix, const char* operation);
    // what is null for an exception that is not a std::exception.
    static void reportThrow(const log4cplus::Logger& logger, const std::string& prefix, const char* operation,
                            const char* what);

    std::atomic<bool> readPending{false};
};

}  // namespace quenmark::transport
