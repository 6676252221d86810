#pragma once

namespace quenmark::platform {

/// Owns a POSIX file descriptor and closes it at destruction.
class FileDescriptor {
public:
    /// Takes over fd; a negative value means none.
    explicit FileDescriptor(int fd) noexcept : fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    /// True when a descriptor is held.
    bool isValid() const noexcept { return fd >= 0; }
    /// The descriptor, still owned by this object.
    int get() const noexcept { return fd; }
    /// Closes the descriptor now: 0, or the errno value of close (a delayed write error).
    int close() noexcept;

private:
    int fd;
};

}  // namespace quenmark::platform
