#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quenmark::test {

/// A private machine root: a fresh temporary folder that QUENMARK_ROOT points
/// at for the object's lifetime, with the system folders a Debian machine
/// always has (var/lib, etc). Removed, and the variable restored, at the end.
class TempRoot {
public:
    explicit TempRoot(bool withSystemFolders = true);
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    /// The root folder, without a trailing "/".
    const std::string& path() const noexcept { return root; }
    /// root + "/" + relative.
    std::string file(const std::string& relative) const;
    /// Writes a file below the root, creating its folders; its full path.
    std::string writeFile(const std::string& relative, const std::string& content) const;
    /// The content of a file below the root, or nothing when it cannot be read.
    std::optional<std::string> readFile(const std::string& relative) const;

private:
    std::string root;
    std::optional<std::string> previousValue;
};

/// The permission bits of path (0 when it cannot be read).
unsigned fileMode(const std::string& path);

/// The names in folder, sorted.
std::vector<std::string> folderEntries(const std::string& folder);

}  // namespace quenmark::test
