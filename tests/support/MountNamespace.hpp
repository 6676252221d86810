#pragma once

#include <optional>
#include <string>

namespace quenmark::test {

/// Moves the calling process into a mount namespace of its own, in which no
/// mount reaches the machine's, and binds folder at alias there, so that one
/// folder has two paths that no path text shows to be one. Call it in a child
/// (runInChild). Returns why it is not possible (mount namespaces need root),
/// or nothing; throws when the bind itself fails.
std::optional<std::string> bindInPrivateMounts(const std::string& folder, const std::string& alias);

}  // namespace quenmark::test
