#include "tests/support/Fifo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <future>

#include "tests/support/TestWait.hpp"

namespace quenmark::test {

bool finishesWithoutFifoWriter(const std::string& fifo, const std::function<void()>& call) {
    auto finished = std::async(std::launch::async, call);
    if (waitFor(finished)) {
        finished.get();
        return true;
    }
    // Opening for reading and writing never waits; closing it again leaves the reader without writer.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) {
        ::close(writer);
    }
    finished.get();
    return false;
}

}  // namespace quenmark::test
