#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace quenmark::test {

/// A user without privileges for a child process to drop to, so that the
/// permission checks root skips apply to it.
struct UnprivilegedUser {
    uid_t uid = 0;
    gid_t gid = 0;
    /// Empty when the user can be dropped to; otherwise why not, for a skip message.
    std::string unavailable;
};

/// The user "nobody", when this process runs as root (only root can become
/// another user); otherwise unavailable says why.
UnprivilegedUser unprivilegedUser();

/// Runs call in a forked child and returns what it returned. With a user, the
/// child first drops to it (supplementary groups, group, then user). A child
/// that cannot drop, throws, dies or does not end within kMaxTestWait gives a
/// text that says so instead, which no expected result matches. Limits and
/// signal handlers the call changes stay in the child.
std::string runInChild(const std::function<std::string()>& call,
                       const std::optional<UnprivilegedUser>& user = std::nullopt);

}  // namespace quenmark::test
