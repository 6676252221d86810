#include "common/platform/FileSet.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

#include "common/platform/FileContent.hpp"
#include "common/platform/StagedFile.hpp"

namespace quenmark::platform {

namespace {

// What stood at a file's place before the set was replaced.
struct Previous {
    // What the change acts on: the end of the path's links for new content,
    // the name itself for a removal.
    std::string target;
    // The text of the symbolic link that a removal takes away.
    std::optional<std::string> link;
    // Nothing when no file stood there.
    std::optional<std::string> content;
    mode_t mode = 0644;
    // Why what stands there cannot be read; nothing is replaced then.
    int error = 0;

    bool holdsSomething() const noexcept { return link || content; }
};

Previous previousOf(const FileChange& change, std::size_t maxBytes) {
    Previous previous;
    if (change.content) {
        if ((previous.error = resolveLinks(change.path, previous.target)) != 0) {
            return previous;
        }
    } else {
        // A removal takes the name away, as rm does: a link goes, and the file
        // it points to (a bundle kept elsewhere, say) stays as it is.
        previous.target = change.path;
        std::string link;
        const int error = readLinkText(change.path, link);
        if (error == 0) {
            previous.link = std::move(link);
            return previous;
        }
        if (error != EINVAL && error != ENOENT && error != ENOTDIR) {  // else no link stands there
            previous.error = error;
            return previous;
        }
    }
    std::string content;
    mode_t mode = 0;
    const int error = readFileContent(previous.target, content, maxBytes, &mode);
    if (error == ENOENT || error == ENOTDIR) {
        return previous;  // nothing stands there
    }
    previous.error = error;
    if (error == 0) {
        previous.content = std::move(content);
        previous.mode = mode;
    }
    return previous;
}

int unlinkFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno; }

// Gives each changed file its old content and mode back (a removed link its
// text), the last first, or removes it where nothing stood.
std::vector<std::pair<std::string, int>> putBack(const std::vector<Previous>& previous,
                                                 const std::vector<std::size_t>& changed) {
    std::vector<std::pair<std::string, int>> failures;
    for (auto index = changed.rbegin(); index != changed.rend(); ++index) {
        const Previous& old = previous[*index];
        int error = 0;
        if (old.link) {
            error = ::symlink(old.link->c_str(), old.target.c_str()) == 0 ? 0 : errno;
        } else if (old.content) {
            StagedFile staged(old.target, *old.content, old.mode);
            error = staged.error() != 0 ? staged.error() : staged.commit();
        } else {
            error = unlinkFile(old.target);
        }
        if (error != 0) {
            failures.emplace_back(old.target, error);
        }
    }
    return failures;
}

// Syncs the folder of every changed file, each folder once.
std::vector<std::pair<std::string, int>> syncFolders(const std::vector<Previous>& previous,
                                                     const std::vector<std::size_t>& changed) {
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, int>> failures;
    for (const std::size_t index : changed) {
        const std::string folder = folderOf(previous[index].target);
        if (std::find(folders.begin(), folders.end(), folder) != folders.end()) {
            continue;
        }
        folders.push_back(folder);
        if (const int error = syncFolderOf(previous[index].target); error != 0) {
            failures.emplace_back(folder, error);
        }
    }
    return failures;
}

// Removals first: where one fails, nothing has been replaced yet.
std::vector<std::size_t> changeOrder(const std::vector<FileChange>& changes) {
    std::vector<std::size_t> order(changes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return !changes[i].content; });
    return order;
}

// Makes the changes whose new files are staged, removals first; when one
// fails, puts back those made before it. Then syncs the folders touched.
FileSetOutcome commitTogether(const std::vector<FileChange>& changes, const std::vector<Previous>& previous,
                              std::vector<std::optional<StagedFile>>& staged) {
    FileSetOutcome outcome;
    std::vector<std::size_t> changed;
    for (const std::size_t i : changeOrder(changes)) {
        if (!staged[i] && !previous[i].holdsSomething()) {
            continue;  // nothing to remove
        }
        if (const int error = staged[i] ? staged[i]->commit() : unlinkFile(previous[i].target); error != 0) {
            outcome = {FileSetOutcome::Failure::Replacing, i, error, putBack(previous, changed), {}};
            break;
        }
        changed.push_back(i);
    }
    outcome.notSynced = syncFolders(previous, changed);
    return outcome;
}

}  // namespace

FileSetOutcome replaceTogether(const std::vector<FileChange>& changes, std::size_t maxOldBytes) {
    std::vector<Previous> previous;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        previous.push_back(previousOf(changes[i], maxOldBytes));
        if (previous.back().error != 0) {
            return {FileSetOutcome::Failure::Reading, i, previous.back().error, {}, {}};
        }
    }
    std::vector<std::optional<StagedFile>> staged(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (!changes[i].content) {
            continue;
        }
        if (const int error = staged[i].emplace(previous[i].target, *changes[i].content, changes[i].mode).error();
            error != 0) {
            return {FileSetOutcome::Failure::Writing, i, error, {}, {}};
        }
    }
    return commitTogether(changes, previous, staged);
}

}  // namespace quenmark::platform
