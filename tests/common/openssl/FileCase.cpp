/*
 * Runs each certificate-file test case in a forked child and turns its outcome into comparable
 * text. runCase applies an optional file-size limit and, for unprivileged cases, the user that
 * handOver produced. handOver chowns the test folder to that user and then checks, in a child
 * running as that user, that the folder can be written and entered. SkippedRows gathers rows that
 * cannot run here into one text. outcomeText, logLines and treeState render results, captured logs
 * and folder trees as strings, so that a test compares them with a single equality check.
 */
#include "tests/common/openssl/FileCase.hpp"

#include <log4cplus/loglevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>

#include "tests/support/FileSizeLimit.hpp"
#include "tests/support/TempRoot.hpp"

namespace quenmark::test {

namespace {

// Files longer than this many bytes appear in treeState only as a size and a hash.
constexpr std::size_t kShownBytes = 4096;

// Appends one line per entry and recurses into folders in the order folderEntries returns them.
// lstat describes a link as a link and never follows it. A missing path prints "none" and does not
// fail. The mode is printed in octal, masked to the permission and special bits, so a shared
// sticky folder shows 1777.
void describeEntry(const std::string& path, bool identity, std::ostringstream& state) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        state << path << ": none\n";
        return;
    }
    state << path << ": " << std::oct << (status.st_mode & 07777) << std::dec << " ";
    if (identity) {
        state << "inode " << status.st_ino << " ";
    }
    if (S_ISLNK(status.st_mode)) {
        state << "link to " << boost::filesystem::read_symlink(path).string() << "\n";
    } else if (S_ISREG(status.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        // The whole file is read first. A 5000-byte file exceeds kShownBytes, so only its size and
        // std::hash are printed, and that hash only needs to match within one run.
        const std::string content(std::istreambuf_iterator<char>(in), {});
        // A large file is summed up, so that a failure message stays readable.
        if (content.size() > kShownBytes) {
            state << "file of " << content.size() << " bytes, hash " << std::hash<std::string>()(content) << "\n";
        } else {
            state << "file '" << content << "'\n";
        }
    } else if (S_ISDIR(status.st_mode)) {
        state << "folder\n";
        // Recurses with the same identity flag, so inodes are shown at every depth.
        for (const auto& name : folderEntries(path)) {
            describeEntry(path + "/" + name, identity, state);
        }
    } else {
        state << (S_ISFIFO(status.st_mode) ? "FIFO" : "other") << "\n";
    }
}

}  // namespace

// Gives e.g. "failed, err 2, errText 'x'" followed by each log line on its own line, so a whole
// outcome compares in one check.
std::string outcomeText(bool done, unsigned long err, const std::string& errText,
                        const std::vector<std::string>& logLines) {
    std::string text =
        std::string(done ? "done" : "failed") + ", err " + std::to_string(err) + ", errText '" + errText + "'\n";
    for (const auto& line : logLines) {
        text += line + "\n";
    }
    return text;
}

std::vector<std::string> logLines(const LogCapture& logs) {
    std::vector<std::string> lines;
    for (const auto& event : logs.events()) {
        // Level names come from log4cplus's level manager, giving lines such as "ERROR message".
        lines.push_back(log4cplus::getLogLevelManager().toString(event.level) + " " + event.message);
    }
    return lines;
}

// Returns early, with the folder untouched, when unprivilegedUser already reports a reason.
// Otherwise it chowns the folder and every entry below it. lchown changes links themselves rather
// than their targets.
UnprivilegedUser handOver(const std::string& folder) {
    UnprivilegedUser user = unprivilegedUser();
    if (!user.unavailable.empty()) {
        return user;
    }
    ::lchown(folder.c_str(), user.uid, user.gid);
    for (boost::filesystem::recursive_directory_iterator entry(folder), end; entry != end; ++entry) {
        ::lchown(entry->path().c_str(), user.uid, user.gid);
    }
    // The folders above it may be closed to the user (a private TMPDIR).
    const std::string reached =
        runInChild([&] { return std::string(::access(folder.c_str(), W_OK | X_OK) == 0 ? "yes" : "no"); }, user);
    // The child runs as the user and answers "yes" only if access grants both write and search on
    // the folder; any other answer becomes the reason in unavailable.
    if (reached != "yes") {
        user.unavailable = "the unprivileged user cannot reach the test folder " + folder + " (" + reached + ")";
    }
    return user;
}

// Privileged conditions need no hand-over and get a default user. An unprivileged row that cannot
// be handed over is appended as "\n  row: reason" and yields nullopt, so the caller skips it.
std::optional<UnprivilegedUser> SkippedRows::userFor(const CaseConditions& conditions, const std::string& folder,
                                                     const std::string& row) {
    if (!conditions.unprivileged) {
        return UnprivilegedUser{};
    }
    UnprivilegedUser user = handOver(folder);
    if (!user.unavailable.empty()) {
        skipped += "\n  " + row + ": " + user.unavailable;
        return std::nullopt;
    }
    return user;
}

// The limit is created inside the child and lasts only for call, so the test process keeps its own
// limits. A fileSizeLimit of zero sets none. The user is passed only for unprivileged conditions,
// so the default user from userFor is never applied.
std::string runCase(const CaseConditions& conditions, const UnprivilegedUser& user,
                    const std::function<std::string()>& call) {
    return runInChild(
        [&] {
            std::optional<FileSizeLimit> limit;
            if (conditions.fileSizeLimit != 0) {
                limit.emplace(conditions.fileSizeLimit);
            }
            return call();
        },
        conditions.unprivileged ? std::optional<UnprivilegedUser>(user) : std::nullopt);
}

// Mode 01777 on the parent folder lets everyone write there, while the sticky bit lets only a
// file's owner rename or remove it.
std::string sharedFolderFile(const TempRoot& root, const std::string& relative, const std::string& content) {
    const std::string path = root.writeFile(relative, content);
    ::chmod(boost::filesystem::path(path).parent_path().c_str(), 01777);
    return path;
}

// A folder that does not exist yields the single line "folder: none".
std::string treeState(const std::string& folder, bool identity) {
    std::ostringstream state;
    describeEntry(folder, identity, state);
    return state.str();
}

}  // namespace quenmark::test
