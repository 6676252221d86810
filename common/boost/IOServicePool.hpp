#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace quenmark::boostutils {

/// A fixed set of io_contexts, each run by exactly one worker thread, handed
/// out round robin. Because each context has one thread, the handlers of an
/// object bound to a context never run at the same time.
class IOServicePool {
public:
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
    std::vector<std::shared_ptr<boost::thread>> threads;
};

}  // namespace quenmark::boostutils
