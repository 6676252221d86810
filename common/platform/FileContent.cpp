#include "common/platform/FileContent.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/platform/FileDescriptor.hpp"

namespace quenmark::platform {

int readFileContent(const std::string& path, std::string& content) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.isValid()) {
        return errno;
    }
    std::string result;
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t count = ::read(file.get(), chunk.data(), chunk.size());
        if (count == 0) {
            break;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        result.append(chunk.data(), static_cast<std::size_t>(count));
    }
    content = std::move(result);
    return 0;
}

}  // namespace quenmark::platform
