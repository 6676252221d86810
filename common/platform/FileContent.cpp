#include "common/platform/FileContent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "common/platform/FileDescriptor.hpp"

namespace quenmark::platform {

namespace {

// mkstemp fills in the X's.
constexpr const char* kTemporaryName = ".quenmark-tmp-XXXXXX";
// As many links as the kernel follows in one path lookup.
constexpr int kMaxSymbolicLinks = 40;

int writeAll(int fd, const std::string& content) {
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t count = ::write(fd, content.data() + written, content.size() - written);
        if (count < 0 && errno != EINTR) {
            return errno;
        }
        written += count > 0 ? static_cast<std::size_t>(count) : 0;
    }
    return 0;
}

// Writes a new file at path (a mkstemp pattern, filled in) and flushes it to disk.
int writeTemporary(std::string& path, const std::string& content, mode_t mode) {
    FileDescriptor file(::mkostemp(path.data(), O_CLOEXEC));
    if (!file.isValid()) {
        return errno;
    }
    int result = writeAll(file.get(), content);
    if (result == 0 && ::fchmod(file.get(), mode) != 0) {
        result = errno;
    }
    if (result == 0 && ::fsync(file.get()) != 0) {
        result = errno;
    }
    const int closed = file.close();
    result = result != 0 ? result : closed;
    if (result != 0) {
        ::unlink(path.c_str());
    }
    return result;
}

// Makes the rename itself durable.
int syncFolder(const std::string& folder) {
    const FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.isValid() || ::fsync(directory.get()) != 0) {
        return errno;
    }
    return 0;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

int resolveLinks(const std::string& path, std::string& target) {
    std::string resolved = path;
    for (int followed = 0; followed < kMaxSymbolicLinks; ++followed) {
        struct stat status {};
        if (::lstat(resolved.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            target = std::move(resolved);
            return 0;
        }
        std::string next(PATH_MAX, '\0');
        const ssize_t length = ::readlink(resolved.c_str(), next.data(), next.size());
        if (length < 0) {
            return errno;
        }
        if (static_cast<std::size_t>(length) == next.size()) {
            return ENAMETOOLONG;
        }
        next.resize(static_cast<std::size_t>(length));
        resolved = next.rfind('/', 0) == 0 ? next : folderOf(resolved) + "/" + next;
    }
    return ELOOP;
}

int checkRegularFile(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return errno;
    }
    if (S_ISREG(status.st_mode)) {
        return 0;
    }
    return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
}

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

int replaceFileContent(const std::string& path, const std::string& content, mode_t mode) {
    // Renaming over a link would replace the link with a plain file.
    std::string target;
    if (const int result = resolveLinks(path, target); result != 0) {
        return result;
    }
    // The temporary file lives beside its target so that the rename stays on one file system.
    const std::string folder = folderOf(target);
    std::string temporary = folder + "/" + kTemporaryName;
    if (const int result = writeTemporary(temporary, content, mode); result != 0) {
        return result;
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    return syncFolder(folder);
}

}  // namespace quenmark::platform
