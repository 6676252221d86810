#pragma once

#include <optional>
#include <string>

namespace quenmark::test {

/// Moves the calling thread (and every thread and process it starts later)
/// into a new, empty network namespace with the loopback interface up and
/// 255.255.255.255 routed to it, so broadcasts never leave the test. Call it
/// before any other thread exists. Returns why it is not possible (no
/// permission) or nothing on success; throws when the set-up itself fails.
std::optional<std::string> enterPrivateNetwork();

}  // namespace quenmark::test

/// Enters a private network namespace or skips the test with the reason.
#define QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP()                                        \
    do {                                                                                \
        if (const auto quenmarkNoNamespace = ::quenmark::test::enterPrivateNetwork()) { \
            GTEST_SKIP() << *quenmarkNoNamespace;                                       \
        }                                                                               \
    } while (false)
