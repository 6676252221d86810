/*
 * Stages new file content in a temporary file beside its target, then moves it into place with one
 * rename. writeTemporary writes the content, sets the mode, fsyncs and closes, and unlinks the
 * file on any failure. On failure the constructor clears temporary, so commit reports the stored
 * error. Because commit clears temporary, the destructor only removes a file that was never put in
 * place.
 */
#include "common/platform/StagedFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/platform/FileContent.hpp"
#include "common/platform/FileDescriptor.hpp"

namespace quenmark::platform {

namespace {

// mkstemp fills in the X's.
constexpr const char* kTemporaryName = ".quenmark-tmp-XXXXXX";

// An interrupted write adds zero bytes and the loop tries again. Any other error returns its errno
// at once.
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
    // mkostemp replaces the X's inside path itself, so afterwards the caller's string holds the
    // real file name.
    FileDescriptor file(::mkostemp(path.data(), O_CLOEXEC));
    if (!file.isValid()) {
        return errno;
    }
    int result = writeAll(file.get(), content);
    // The mode is set explicitly with fchmod, because mkostemp creates the file as 0600.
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

}  // namespace

// The initializer uses this->target because the parameter has already been moved into the member.
// target is declared before temporary, so it is set first.
StagedFile::StagedFile(std::string target, const std::string& content, mode_t mode)
    : target(std::move(target)), temporary(folderOf(this->target) + "/" + kTemporaryName) {
    // The temporary file lives beside its target so that the rename stays on one file system.
    writeError = writeTemporary(temporary, content, mode);
    if (writeError != 0) {
        temporary.clear();
    }
}

StagedFile::~StagedFile() {
    if (!temporary.empty()) {
        ::unlink(temporary.c_str());
    }
}

int StagedFile::commit() {
    if (temporary.empty()) {
        // After a successful commit, writeError is 0 and temporary is empty, so a second commit
        // gives EINVAL.
        return writeError != 0 ? writeError : EINVAL;
    }
    const int result = std::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
    if (result != 0) {
        ::unlink(temporary.c_str());
    }
    // After a rename the temporary name no longer exists, and after a failed rename it was just
    // unlinked. Clearing it stops the destructor from unlinking that name.
    temporary.clear();
    return result;
}

}  // namespace quenmark::platform
