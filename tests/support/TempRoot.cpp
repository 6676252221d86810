/*
 * Gives each test its own machine root. TempRoot creates a unique temporary folder and points the
 * root variable at it; on destruction it restores the variable and removes the folder. file,
 * writeFile and readFile resolve paths below that folder, and fileMode and folderEntries inspect
 * the results.
 */
#include "tests/support/TempRoot.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/platform/MachinePaths.hpp"

namespace quenmark::test {

TempRoot::TempRoot(bool withSystemFolders) {
    std::string pattern = (boost::filesystem::temp_directory_path() / "quenmark-root-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, so the pattern needs a writable,
    // null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary root");
    }
    root = buffer.data();
    // The former value is kept before it is replaced, so the destructor can put it back, or unset
    // the variable when there was none.
    if (const char* previous = ::getenv(platform::kRootVariable)) {
        previousValue = previous;
    }
    ::setenv(platform::kRootVariable, root.c_str(), 1);
    if (withSystemFolders) {
        boost::filesystem::create_directories(root + "/var/lib");
        boost::filesystem::create_directories(root + "/etc");
    }
}

TempRoot::~TempRoot() {
    if (previousValue) {
        ::setenv(platform::kRootVariable, previousValue->c_str(), 1);
    } else {
        ::unsetenv(platform::kRootVariable);
    }
    // Removal errors go into this code rather than being thrown, so a failed removal does not
    // throw from the destructor.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(root, ignored);
}

std::string TempRoot::file(const std::string& relative) const { return root + "/" + relative; }

std::string TempRoot::writeFile(const std::string& relative, const std::string& content) const {
    const boost::filesystem::path target(file(relative));
    boost::filesystem::create_directories(target.parent_path());
    std::ofstream out(target.string(), std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + target.string());
    }
    return target.string();
}

std::optional<std::string> TempRoot::readFile(const std::string& relative) const {
    std::ifstream in(file(relative), std::ios::binary);
    // A file that cannot be opened gives nullopt, while an empty file gives an empty string.
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

unsigned fileMode(const std::string& path) {
    struct stat status {};
    // The mask keeps the permission bits plus the setuid, setgid and sticky bits. A failed stat
    // also gives 0, the same as a file with no bits set.
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration order is unspecified, so the names are sorted to give callers a stable
    // order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quenmark::test
