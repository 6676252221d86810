#pragma once

#include <sys/types.h>

#include <string>

namespace quenmark::platform {

/// New content for a file, written and flushed to disk in a temporary file
/// beside it, but not yet in place. commit renames it over the file, so that
/// readers see the old or the new content whole, also after a crash. A
/// temporary file that was never put in place is removed at destruction.
class StagedFile {
public:
    /// Writes content with mode beside target (the file itself, not a link to
    /// it); error() says whether that worked.
    StagedFile(std::string target, const std::string& content, mode_t mode);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    /// 0, or the errno value of writing the temporary file.
    int error() const noexcept { return writeError; }
    /// Renames the temporary file over the target: 0, or the errno value
    /// (the temporary file is then removed). Syncing the folder that makes the
    /// rename durable is the caller's (syncFolderOf).
    int commit();

private:
    std::string target;
    // Empty once committed, or when it could not be written.
    std::string temporary;
    int writeError = 0;
};

}  // namespace quenmark::platform
