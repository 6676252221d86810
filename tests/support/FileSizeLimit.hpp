#pragma once

#include <sys/resource.h>

namespace quenmark::test {

/// While it lives, no file of this process may grow past limitBytes: a longer
/// write fails with EFBIG, as it would on a full disk (SIGXFSZ is ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limitBytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous{};
    void (*previousHandler)(int);
};

}  // namespace quenmark::test
