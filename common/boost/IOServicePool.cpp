/*
 * Runs a fixed set of asio io_contexts, one worker thread each, and hands them out. The
 * constructor makes each context with a Work object and a claim counter; run starts the workers;
 * getIOService rotates through the contexts, while claimLeastBusy picks the one with the fewest
 * live Claims and counts it until the Claim is released. stop either halts the contexts at once or
 * drops the Work objects and joins the workers, with a watchdog that halts the contexts once the
 * timeout passes. The destructor detaches, rather than joins, any workers still attached.
 */
#include "common/boost/IOServicePool.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <openssl/crypto.h>

#include <boost/asio/deadline_timer.hpp>
#include <limits>

namespace quenmark::boostutils {

namespace {

log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("IOServicePool");
    return instance;
}

// Zero means one context per hardware thread, or 4 when that count is unknown.
std::size_t effectivePoolSize(std::size_t poolSize) {
    if (poolSize != 0) {
        return poolSize;
    }
    const std::size_t processors = boost::thread::hardware_concurrency();
    return processors != 0 ? processors : 4;
}

void releaseThread(const std::shared_ptr<boost::thread>& thread) {
    if (thread && thread->joinable()) {
        thread->detach();
    }
}

}  // namespace

IOServicePool::Claim& IOServicePool::Claim::operator=(Claim&& other) noexcept {
    // The held counter is released before taking other's, so moving one claim over another still
    // returns the overwritten slot.
    if (this != &other) {
        release();
        count = std::move(other.count);
    }
    return *this;
}

void IOServicePool::Claim::release() noexcept {
    if (count) {
        count->fetch_sub(1, std::memory_order_relaxed);
        count.reset();
    }
}

IOServicePool::IOServicePool(std::size_t poolSize) {
    const std::size_t count = effectivePoolSize(poolSize);
    for (std::size_t i = 0; i < count; ++i) {
        claims.push_back(std::make_shared<std::atomic<unsigned>>(0));
        // Exactly one worker runs each context: told so, asio queues what that
        // worker posts to its own context without the context's lock.
        auto ioContext = std::make_shared<boost::asio::io_context>(1);
        work.push_back(std::make_shared<Work>(*ioContext));
        ioContexts.push_back(std::move(ioContext));
    }
}

IOServicePool::~IOServicePool() {
    for (const auto& thread : threads) {
        releaseThread(thread);
    }
    threads.clear();
    work.clear();
    ioContexts.clear();
}

void IOServicePool::run() {
    const boost::lock_guard<boost::mutex> lock(mutex);
    for (const auto& thread : threads) {
        releaseThread(thread);
    }
    threads.clear();
    for (const auto& ioContext : ioContexts) {
        // The lambda copies the shared pointer, so each context lives as long as its worker even
        // after the pool clears ioContexts.
        threads.push_back(std::make_shared<boost::thread>([ioContext] { runIOService(ioContext); }));
    }
}

boost::asio::io_context& IOServicePool::getIOService() {
    // An atomic index instead of the pool mutex: a worker may take a context
    // while another thread is inside stop, which holds the mutex across joins.
    std::size_t current = nextIOContext.load();
    std::size_t next = 0;
    do {
        // Example with 3 contexts: current 2 gives next 0 and context 2 is returned; after a
        // failed exchange current holds the new value and the step is redone.
        next = current + 1 == ioContexts.size() ? 0 : current + 1;
    } while (!nextIOContext.compare_exchange_weak(current, next));
    return *ioContexts[current];
}

std::pair<boost::asio::io_context&, IOServicePool::Claim> IOServicePool::claimLeastBusy(
    const boost::asio::io_context* exclude) {
    const std::size_t count = ioContexts.size();
    // Starting the scan at the rotation index spreads ties: with counts {1, 0, 0} and index 2,
    // context 2 wins over context 1.
    const std::size_t first = nextIOContext.load() % count;
    std::size_t best = first;
    unsigned fewest = std::numeric_limits<unsigned>::max();
    for (std::size_t step = 0; step < count; ++step) {
        const std::size_t index = (first + step) % count;
        const unsigned held = claims[index]->load(std::memory_order_relaxed);
        // The excluded context is picked only when it is the sole context, because best then stays
        // at first.
        if (ioContexts[index].get() != exclude && held < fewest) {
            best = index;
            fewest = held;
        }
    }
    nextIOContext.store(best + 1 == count ? 0 : best + 1);
    // The index store and this increment are separate steps, so concurrent callers can see the
    // same counts and pick the same context.
    claims[best]->fetch_add(1, std::memory_order_relaxed);
    return {*ioContexts[best], Claim(claims[best])};
}

unsigned IOServicePool::claimsHeld() const noexcept {
    unsigned held = 0;
    for (const auto& count : claims) {
        held += count->load(std::memory_order_relaxed);
    }
    return held;
}

void IOServicePool::stop(const boost::posix_time::time_duration& timeout) {
    const boost::lock_guard<boost::mutex> lock(mutex);
    // A zero timeout stops every context at once, so handlers still queued never run.
    if (timeout.total_milliseconds() == 0) {
        for (const auto& ioContext : ioContexts) {
            try {
                ioContext->stop();
            } catch (...) {
            }
        }
        joinWorkers();
        return;
    }

    work.clear();
    auto watchdogContext = std::make_shared<boost::asio::io_context>();
    boost::asio::deadline_timer timer(*watchdogContext);
    timer.expires_from_now(timeout);
    timer.async_wait([this](const boost::system::error_code& ec) { forceStopThreads(ec); });
    boost::thread watchdog([watchdogContext] { runIOService(watchdogContext); });

    // The watchdog thread runs the timer meanwhile; if the timeout passes first, forceStopThreads
    // halts the contexts and these joins finish.
    joinWorkers();

    // Cancelling runs the timer handler with an error, which forceStopThreads ignores, and leaves
    // the watchdog's run with nothing to wait for.
    timer.cancel();
    try {
        watchdog.join();
    } catch (...) {
    }
    if (watchdog.joinable()) {
        watchdog.detach();
    }
}

void IOServicePool::joinWorkers() {
    for (const auto& thread : threads) {
        try {
            // A thread cannot join itself, so a stop issued from a worker skips that worker.
            if (thread->get_id() == boost::this_thread::get_id()) {
                continue;  // stop called on one of our own workers
            }
            thread->join();
        } catch (...) {
        }
    }
}

void IOServicePool::forceStopThreads(const boost::system::error_code& ec) {
    if (ec) {
        return;
    }
    LOG4CPLUS_ERROR(logger(), "Not all worker threads exited on their own, forcing shutdown of worker threads!");
    for (const auto& ioContext : ioContexts) {
        try {
            ioContext->stop();
        } catch (...) {
        }
    }
}

void IOServicePool::runIOService(std::shared_ptr<boost::asio::io_context> ioContext) {
    for (;;) {
        try {
            // run returns once the context is stopped or out of work; after an escaping exception
            // it is called again so the worker keeps serving.
            ioContext->run();
            break;
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(logger(), "Exception escaped an I/O handler: " << e.what());
        } catch (...) {
            LOG4CPLUS_WARN(logger(), "Unknown exception escaped an I/O handler");
        }
    }
    // Frees this thread's log4cplus and OpenSSL per-thread state before it ends.
    log4cplus::threadCleanup();
    OPENSSL_thread_stop();
    ioContext.reset();
}

}  // namespace quenmark::boostutils
