#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenmark::platform {

/// One file of a set that is replaced together: its new content, or none to remove it.
struct FileChange {
    /// Where the file goes; for new content a symbolic link is followed to
    /// the file at its end, while a removal takes away the name itself (a
    /// link, not what it points to), as rm does.
    std::string path;
    /// The new content; nothing removes the file.
    std::optional<std::string> content;
    /// The permission bits of the new file.
    mode_t mode = 0644;
};

/// How replacing a set of files together went.
struct FileSetOutcome {
    /// The step that failed.
    enum class Failure {
        None,       // every file was replaced
        Reading,    // what stands at a file's place is no regular file or cannot be read; nothing was replaced
        Writing,    // a new file could not be written beside its place; nothing was replaced
        Replacing,  // a file could not be put in place or removed; those replaced before were put back
    };
    Failure failure = Failure::None;
    /// The change that failed.
    std::size_t index = 0;
    /// The errno value of the failure.
    int error = 0;
    /// The files (ends of links where new content went, names where a removal
    /// was made) that could not be put back, each with the errno value.
    std::vector<std::pair<std::string, int>> notPutBack;
    /// The folders that could not be synced to disk after files in them changed,
    /// each with the errno value: those changes are in place, but might not
    /// survive a crash.
    std::vector<std::pair<std::string, int>> notSynced;
};

/// Replaces the files of a set as one, so that a failure leaves every file as
/// it stood. First what stands at every place is read (only a regular file of
/// up to maxOldBytes, or nothing, is allowed); then every new file is written
/// and flushed beside its place; then the removals and, in the given order,
/// the renames are made. When one of those fails, the files changed before it
/// get their old content and mode back, a removed link is made again as it
/// stood, and a file is removed where nothing stood.
/// Last, the folders are synced; that failing is reported but fails nothing.
FileSetOutcome replaceTogether(const std::vector<FileChange>& changes, std::size_t maxOldBytes);

}  // namespace quenmark::platform
