#include "common/platform/FileContent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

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

int readLinkText(const std::string& path, std::string& text) {
    std::string read(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), read.data(), read.size());
    if (length < 0) {
        return errno;
    }
    if (static_cast<std::size_t>(length) == read.size()) {
        return ENAMETOOLONG;
    }
    read.resize(static_cast<std::size_t>(length));
    text = std::move(read);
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
        std::string next;
        if (const int error = readLinkText(resolved, next); error != 0) {
            return error;
        }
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

// Where a name leads: the file at the end of its links where that exists;
// else its folder and its last part, where the folder exists. Compared by
// device and inode, it sees through what a path cannot show (a bind mount, a
// folder deeper than realpath reaches).
struct Place {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;  // the last part, for a file that does not exist

    bool operator==(const Place& other) const {
        return exists == other.exists && device == other.device && inode == other.inode && name == other.name;
    }
};

std::optional<Place> placeOf(const std::string& path) {
    std::string target;
    if (resolveLinks(path, target) != 0) {
        return std::nullopt;
    }
    struct stat status {};
    if (::stat(target.c_str(), &status) == 0) {
        return Place{true, status.st_dev, status.st_ino, {}};
    }
    if (errno != ENOENT || ::stat(folderOf(target).c_str(), &status) != 0) {
        return std::nullopt;
    }
    return Place{false, status.st_dev, status.st_ino, target.substr(target.rfind('/') + 1)};
}

}  // namespace

bool isSameFile(const std::string& first, const std::string& second) {
    if (followedPath(first) == followedPath(second)) {
        return true;
    }
    const auto firstPlace = placeOf(first);
    const auto secondPlace = placeOf(second);
    return firstPlace && secondPlace && *firstPlace == *secondPlace;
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
