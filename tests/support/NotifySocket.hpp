#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/platform/FileDescriptor.hpp"
#include "tests/support/TestWait.hpp"

namespace quenmark::test {

/// The service manager's end of the notify socket: a datagram socket at a
/// path or, for "@name", in the abstract namespace (which belongs to the
/// network namespace). NOTIFY_SOCKET names it while the object lives, so a
/// service run in this process or started from it reports here.
class NotifySocket {
public:
    /// Binds the socket and sets NOTIFY_SOCKET; throws when it cannot bind.
    explicit NotifySocket(const std::string& name);
    /// Unsets NOTIFY_SOCKET.
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    /// The next datagram, or nothing when none came within timeout.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = kMaxTestWait) const;

private:
    platform::FileDescriptor socket;
};

}  // namespace quenmark::test
