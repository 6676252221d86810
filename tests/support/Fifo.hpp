#pragma once

#include <functional>
#include <string>

namespace quenmark::test {

/// Runs call on a thread of its own; true when it returned within
/// kMaxTestWait. Past that, call is taken to wait on the FIFO at fifo (for a
/// writer, or for data): the FIFO's write end is opened and closed, so that
/// the waiting reader sees the end of the file and call returns, and the
/// result is false. A hang on the FIFO then fails the test, not the suite.
bool finishesWithoutFifoWriter(const std::string& fifo, const std::function<void()>& call);

}  // namespace quenmark::test
