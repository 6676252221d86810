/*
 * Owns one descriptor. Closing marks it as gone, so the destructor's later close does nothing.
 */
#include "common/platform/FileDescriptor.hpp"

#include <unistd.h>

#include <cerrno>

namespace quenmark::platform {

FileDescriptor::~FileDescriptor() { close(); }

int FileDescriptor::close() noexcept {
    if (fd < 0) {
        return 0;
    }
    const int result = ::close(fd);
    fd = -1;
    return result == 0 ? 0 : errno;
}

}  // namespace quenmark::platform
