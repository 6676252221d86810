#pragma once

#include <memory>
#include <utility>

#include "tests/support/Loopback.hpp"

namespace quenmark::test {

/// Runs f on the connection's own context and returns its result, once
/// everything posted there before has run (see runOn).
template <typename Connection, typename F>
auto onContext(const std::shared_ptr<Connection>& connection, F f) {
    return runOn(*connection->getIOService(), std::move(f));
}

}  // namespace quenmark::test
