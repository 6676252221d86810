#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/transport/IoHandlers.hpp"

namespace quenmark::test {

/// What one write handler was called with.
using Outcome = std::pair<boost::system::error_code, std::size_t>;

/// Collects the outcome of write handlers, in the order they ran, from any thread.
struct Outcomes {
    std::mutex mutex;
    std::vector<std::pair<std::string, Outcome>> seen;

    /// A handler that records its outcome under name.
    transport::IoHandler handler(const std::string& name) {
        return [this, name](const boost::system::error_code& ec, std::size_t n) {
            const std::lock_guard<std::mutex> lock(mutex);
            seen.push_back({name, {ec, n}});
        };
    }
    /// How many handlers have run.
    std::size_t size() {
        const std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
    /// A copy of what ran so far.
    std::vector<std::pair<std::string, Outcome>> get() {
        const std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};

}  // namespace quenmark::test
