#include "common/platform/FileContent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/platform/FileDescriptor.hpp"
#include "common/platform/StagedFile.hpp"

namespace quenmark::platform {

namespace {

// As many links as the kernel follows in one path lookup.
constexpr int kMaxSymbolicLinks = 40;

}  // namespace

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

int syncFolderOf(const std::string& path) {
    const FileDescriptor directory(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.isValid() || ::fsync(directory.get()) != 0) {
        return errno;
    }
    return 0;
}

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

namespace {

// The path with its own links and those of its folders followed, as far as they exist.
std::string followedPath(const std::string& path) {
    std::string target;
    if (resolveLinks(path, target) != 0) {
        target = path;
    }
    std::array<char, PATH_MAX> resolved{};
    if (::realpath(target.c_str(), resolved.data()) != nullptr) {
        return resolved.data();
    }
    // The file need not exist yet; its folder may.
    const std::string folder = folderOf(target);
    if (::realpath(folder.c_str(), resolved.data()) == nullptr) {
        return target;
    }
    std::string followed = resolved.data();
    if (followed.back() != '/') {
        followed += '/';
    }
    return followed + target.substr(target.rfind('/') + 1);
}

}  // namespace

bool isSameFile(const std::string& first, const std::string& second) {
    if (followedPath(first) == followedPath(second)) {
        return true;
    }
    struct stat firstStatus {};
    struct stat secondStatus {};
    return ::stat(first.c_str(), &firstStatus) == 0 && ::stat(second.c_str(), &secondStatus) == 0 &&
           firstStatus.st_dev == secondStatus.st_dev && firstStatus.st_ino == secondStatus.st_ino;
}

int readFileContent(const std::string& path, std::string& content, std::size_t maxBytes, mode_t* mode) {
    // Opened without blocking and checked as opened: a FIFO would wait for a
    // writer for ever, also one swapped in after a look at the path.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file.isValid() || ::fstat(file.get(), &status) != 0) {
        return errno;
    }
    if (!S_ISREG(status.st_mode)) {
        return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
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
        if (result.size() > maxBytes) {
            return EFBIG;
        }
    }
    content = std::move(result);
    if (mode != nullptr) {
        *mode = status.st_mode & 07777;
    }
    return 0;
}

int replaceFileContent(const std::string& path, const std::string& content, mode_t mode) {
    // Renaming over a link would replace the link with a plain file.
    std::string target;
    if (const int result = resolveLinks(path, target); result != 0) {
        return result;
    }
    StagedFile staged(target, content, mode);
    if (const int result = staged.error() != 0 ? staged.error() : staged.commit(); result != 0) {
        return result;
    }
    return syncFolderOf(target);
}

}  // namespace quenmark::platform
