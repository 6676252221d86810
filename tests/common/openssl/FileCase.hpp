#pragma once

#include <sys/resource.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ForkedCall.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempRoot.hpp"

// For the tests of operations that replace certificate files as a set: the
// cases run in a child, where a file-size limit or an unprivileged user
// applies to the operation alone, and a hang ends at the shared wait bound.
namespace quenmark::test {

/// How a case runs.
struct CaseConditions {
    /// As an unprivileged user, to whom the test's folder is handed over first.
    bool unprivileged = false;
    /// A file-size limit in bytes; 0 for none.
    rlim_t fileSizeLimit = 0;
};

/// The outcome of an operation as one text: its result, err, errText and
/// every log line as "<LEVEL> <message>".
std::string outcomeText(bool done, unsigned long err, const std::string& errText,
                        const std::vector<std::string>& logLines);
/// The captured log lines as outcomeText wants them.
std::vector<std::string> logLines(const LogCapture& logs);

/// The user unprivileged cases run as, with folder handed over to it (owner
/// of everything in it); unavailable says why that cannot be done.
UnprivilegedUser handOver(const std::string& folder);

/// The rows of a table that cannot run here, and why, for one skip message at its end.
class SkippedRows {
public:
    /// The user a row runs as (folder handed over to it when the row is
    /// unprivileged); nothing, with the row noted, when it cannot run.
    std::optional<UnprivilegedUser> userFor(const CaseConditions& conditions, const std::string& folder,
                                            const std::string& row);
    /// Empty when every row ran; otherwise each row that did not, and why.
    const std::string& text() const noexcept { return skipped; }

private:
    std::string skipped;
};

/// Runs call in a child under conditions (user: from handOver) and returns what it returned.
std::string runCase(const CaseConditions& conditions, const UnprivilegedUser& user,
                    const std::function<std::string()>& call);

/// Writes a file of root's own (the caller's) into a folder of its own that
/// every user may write in, but where only the owner may replace or remove
/// its files, as in /tmp; its path.
std::string sharedFolderFile(const TempRoot& root, const std::string& relative, const std::string& content);

/// Everything below folder, the folder itself included: kind, mode, and the
/// content of files or the target of links, so that two states compare byte
/// for byte; with identity also each file's inode, so that a file written
/// again with the same content does not compare equal.
std::string treeState(const std::string& folder, bool identity = false);

}  // namespace quenmark::test
