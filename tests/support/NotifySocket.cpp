/*
 * The constructor binds the socket and publishes its name in NOTIFY_SOCKET, each receive call
 * hands out one datagram, and the destructor unsets the variable. All objects share that one
 * variable, so destroying any of them unsets it for the others too.
 */
#include "tests/support/NotifySocket.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cstddef>
#include <stdexcept>

namespace quenmark::test {

NotifySocket::NotifySocket(const std::string& name) : socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() >= sizeof(address.sun_path)) {
        throw std::invalid_argument("notify socket name of bad length: " + name);
    }
    name.copy(address.sun_path, sizeof(address.sun_path) - 1);
    // A leading '@' becomes the NUL byte that marks an abstract address, and the length below
    // counts only the name's bytes, so "@x" binds the two-byte address NUL, 'x'.
    if (name.front() == '@') {
        address.sun_path[0] = '\0';
    }
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (!socket.isValid() || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        throw std::runtime_error("cannot bind the notify socket " + name);
    }
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
}

NotifySocket::~NotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }

std::optional<std::string> NotifySocket::receive(const std::chrono::milliseconds timeout) const {
    pollfd ready{socket.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
        return std::nullopt;
    }
    std::array<char, 4096> buffer{};
    // A longer datagram is cut to 4096 bytes; an empty one gives an empty string, whereas a recv
    // error gives nothing.
    const ssize_t size = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    return size < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer.data(), size));
}

}  // namespace quenmark::test
