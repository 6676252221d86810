#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>

namespace quenmark::platform {

/// Reads a whole regular file (a symbolic link counts as what it points to).
/// Returns 0 and sets content (and, when given, mode to its permission bits),
/// or the errno value of the failing call: EISDIR for a folder, EINVAL for any
/// other kind of file, EFBIG when it holds more than maxBytes. The kind is
/// checked on the opened file, so a FIFO put in place meanwhile never blocks.
int readFileContent(const std::string& path, std::string& content,
                    std::size_t maxBytes = std::numeric_limits<std::size_t>::max(), mode_t* mode = nullptr);

/// Returns 0 when path names a regular file (a symbolic link counts as what
/// it points to); else the errno value of the lookup, EISDIR for a folder, or
/// EINVAL for any other kind of file (a FIFO or a device would block a reader
/// or never end).
int checkRegularFile(const std::string& path);

/// The text of the symbolic link at path. Returns 0 and sets text, or the
/// errno value (EINVAL when path is no link).
int readLinkText(const std::string& path, std::string& text);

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

/// True when both paths name one file: the same path once symbolic links are
/// followed; or, where both exist, the same device and inode; or, where
/// neither exists, the same last part in folders of the same device and inode.
bool isSameFile(const std::string& first, const std::string& second);

/// The folder that holds path ("." for a bare name).
std::string folderOf(const std::string& path);

/// Flushes the folder that holds path to disk, so that a rename or removal
/// there survives a crash. Returns 0, or the errno value of opening or syncing it.
int syncFolderOf(const std::string& path);

}  // namespace quenmark::platform
