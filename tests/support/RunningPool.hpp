#pragma once

#include <cstddef>

#include "common/boost/IOServicePool.hpp"

namespace quenmark::test {

/// An IOServicePool that runs for the object's lifetime and is always
/// stopped and joined at the end, also when an assertion failed.
class RunningPool {
public:
    explicit RunningPool(std::size_t threads = 2) : pool(threads) { pool.run(); }
    ~RunningPool() { pool.stop(boost::posix_time::seconds(2)); }
    RunningPool(const RunningPool&) = delete;
    RunningPool& operator=(const RunningPool&) = delete;

    boost::asio::io_context& next() { return pool.getIOService(); }
    boostutils::IOServicePool& get() { return pool; }

private:
    boostutils::IOServicePool pool;
};

}  // namespace quenmark::test
