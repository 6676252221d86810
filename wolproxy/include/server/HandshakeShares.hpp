#pragma once

#include <boost/asio/ip/address.hpp>
#include <memory>

namespace quenmark::http {

/// The TLS handshakes in progress of each client, so that one client cannot
/// take every handshake there is room for. A client is an address as
/// clientOf gives it. A client's entry lives only while it holds a share, so
/// the table never has more entries than there are handshakes in progress.
/// Safe on any thread: shares are taken on the acceptor's thread and given
/// back on the connections' threads.
class HandshakeShares {
    struct Table;

public:
    /// One handshake's place in its client's share. Movable; gives the place back when released or destroyed,
    /// also after the HandshakeShares has gone.
    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept = default;
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share() { release(); }
        /// True while it holds a place.
        explicit operator bool() const noexcept { return table != nullptr; }
        /// Gives the place back; a second call does nothing.
        void release() noexcept;

    private:
        friend class HandshakeShares;
        Share(std::shared_ptr<Table> table, const boost::asio::ip::address& client) noexcept;

        std::shared_ptr<Table> table;
        boost::asio::ip::address client;
    };

    /// What take gives: a place, or none and whether the client was refused for the first time since its
    /// entry was made (it has held handshakes without a break since).
    struct Taken {
        Share share;
        bool firstRefusal = false;
    };

    HandshakeShares();
    HandshakeShares(const HandshakeShares&) = delete;
    HandshakeShares& operator=(const HandshakeShares&) = delete;
    ~HandshakeShares();

    /// A place for one more handshake of client, unless it holds most already.
    Taken take(const boost::asio::ip::address& client, unsigned most);

    /// The client that an accepted socket's peer address stands for: the IPv4 address of an IPv4-mapped
    /// one, any other address whole (IPv6 addresses are never grouped by prefix).
    static boost::asio::ip::address clientOf(const boost::asio::ip::address& peer);

private:
    std::shared_ptr<Table> table;
};

}  // namespace quenmark::http
