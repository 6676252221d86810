#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace quenmark::boostutils {

/// A fixed set of io_contexts, each run by exactly one worker thread, handed
/// out round robin, or to the one with the least work claimed on it. Because
/// each context has one thread, the handlers of an object bound to a context
/// never run at the same time.
class IOServicePool {
public:
    /// Work in flight on one context: while it is held, that context counts as busier for claimLeastBusy.
    /// Movable; gives its claim back when released or destroyed, also after the pool has gone.
    class Claim {
    public:
        Claim() = default;
        explicit Claim(std::shared_ptr<std::atomic<unsigned>> count) noexcept : count(std::move(count)) {}
        Claim(Claim&& other) noexcept = default;
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() { release(); }
        /// Gives the claim back; a second call does nothing.
        void release() noexcept;

    private:
        std::shared_ptr<std::atomic<unsigned>> count;
    };

    /// Creates the contexts (poolSize 0: one per logical processor, or 4); starts no thread.
    explicit IOServicePool(std::size_t poolSize);
    IOServicePool(const IOServicePool&) = delete;
    IOServicePool& operator=(const IOServicePool&) = delete;
    /// Releases threads, work guards and contexts; call stop first.
    ~IOServicePool();

    /// Starts one worker per context.
    void run();
    /// The next context, round robin. Never waits for stop.
    boost::asio::io_context& getIOService();
    /// The context with the fewest claims held, the next in round-robin order among equals, and a claim on
    /// it; never exclude (may be null) unless it is the only context. Never waits.
    std::pair<boost::asio::io_context&, Claim> claimLeastBusy(const boost::asio::io_context* exclude);
    /// The claims held on all contexts together. Never waits.
    unsigned claimsHeld() const noexcept;
    /// Lets the workers finish their work, forcing them after timeout; a timeout
    /// under one millisecond stops every context at once.
    void stop(const boost::posix_time::time_duration& timeout);
    /// Watchdog of stop: stops every context unless the timer was cancelled.
    void forceStopThreads(const boost::system::error_code& ec);
    /// Body of every pool thread: runs the context until it returns without an
    /// exception, then releases the thread's logging and OpenSSL state.
    static void runIOService(std::shared_ptr<boost::asio::io_context> ioContext);

    /// Number of contexts.
    std::size_t size() const noexcept { return ioContexts.size(); }

private:
    using Work = boost::asio::io_context::work;

    void joinWorkers();

    boost::mutex mutex;
    // Filled by the constructor and never changed afterwards, so it is read
    // without the mutex by getIOService and forceStopThreads.
    std::vector<std::shared_ptr<boost::asio::io_context>> ioContexts;
    std::vector<std::shared_ptr<Work>> work;
    std::atomic<std::size_t> nextIOContext{0};
    // Claims held per context, in the order of ioContexts; filled by the constructor.
    std::vector<std::shared_ptr<std::atomic<unsigned>>> claims;
    std::vector<std::shared_ptr<boost::thread>> threads;
};

}  // namespace quenmark::boostutils
