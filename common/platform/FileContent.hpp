#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>

namespace quenmark::platform {

/// Reads a whole file. Returns 0 and sets content, or the errno value of the
/// failing call (EISDIR for a folder; EFBIG when it holds more than maxBytes).
int readFileContent(const std::string& path, std::string& content,
                    std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

/// Returns 0 when path names a regular file (a symbolic link counts as what
/// it points to); else the errno value of the lookup, EISDIR for a folder, or
/// EINVAL for any other kind of file (a FIFO or a device would block a reader
/// or never end).
int checkRegularFile(const std::string& path);

/// The file that replaceFileContent(path) replaces: path itself or, when it
/// is a symbolic link, the end of its links (which need not exist). Returns 0
/// and sets target, or the errno value (ELOOP for links that go round).
int resolveLinks(const std::string& path, std::string& target);

/// Replaces the file at path atomically: readers see the old or the new
/// content whole, also after a crash. The content goes to a temporary file in
/// the same folder, which is flushed to disk and renamed over path. When path
/// is a symbolic link, the file it points to is replaced and the link stays.
/// Returns 0, or the errno value of the failing call; no temporary file is
/// left behind.
int replaceFileContent(const std::string& path, const std::string& content, mode_t mode);

/// The folder that holds path ("." for a bare name).
std::string folderOf(const std::string& path);

/// Flushes the folder that holds path to disk, so that a rename or removal
/// there survives a crash. Returns 0, or the errno value of opening or syncing it.
int syncFolderOf(const std::string& path);

}  // namespace quenmark::platform
