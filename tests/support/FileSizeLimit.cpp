/*
 * Lowers the soft file-size limit while the object lives, keeping the hard limit, and ignores
 * SIGXFSZ first; the destructor restores the old limit and handler.
 */
#include "tests/support/FileSizeLimit.hpp"

#include <csignal>

namespace quenmark::test {

FileSizeLimit::FileSizeLimit(rlim_t limitBytes) : previousHandler(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &previous);
    const rlimit limit{limitBytes, previous.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
}

}  // namespace quenmark::test
