#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace quenmark::http {

/// The open connections and the TLS handshakes in progress of each client
/// and of all clients together, each count with its bound, so that one client
/// cannot take every place there is room for: while fewer than half of a
/// count's bound are held, a client may take more than its share of them;
/// from half on, a client that holds its share is refused; at the bound,
/// everyone is. A client is an address as clientOf gives it. A client's
/// entry lives only while it holds a place, so the table never has more
/// entries than there are open connections. Safe on any thread: places are
/// taken on the acceptor's thread and given back on the connections' threads.
class ClientShares {
    struct Table;
    struct Entry {
        std::array<unsigned, 2> held{};      // by Count
        std::array<bool, 2> refused{false};  // by Count, since the client last held none of that count
    };
    using Entries = std::map<boost::asio::ip::address, Entry>;

public:
    /// What a connection is counted in: the open connections from its accept until it closes, the handshakes in
    /// progress until its TLS handshake succeeds or it closes.
    enum class Count : std::uint8_t { Connections = 0, Handshakes = 1 };

    /// The bound of one count: the most that all clients together may hold, and one client's share of them.
    struct Bound {
        unsigned most = 0;
        unsigned perClient = 0;
    };

    /// One connection's places in its client's counts. Movable; gives back what it holds when released or
    /// destroyed, also after the ClientShares has gone.
    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept;
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { release(); }
        /// True while it holds a place in either count.
        explicit operator bool() const noexcept { return table != nullptr; }
        /// Gives back the place in count; nothing when it holds none there.
        void release(Count count) noexcept;
        /// Gives back every place it holds; a second call does nothing.
        void release() noexcept;

    private:
        friend class ClientShares;
        Place(std::shared_ptr<Table> table, Entries::iterator entry) noexcept;

        std::shared_ptr<Table> table;
        Entries::iterator entry;  // valid while table is set: the entry lives while it holds a place
        std::array<bool, 2> holds{false};
    };

    /// Why take gave no place: the count, whether its overall bound (else the client's share) was reached, and
    /// whether this is the first such refusal of its episode: overall, since a place was last given; for the
    /// client, since it last held none of that count.
    struct Refusal {
        Count count = Count::Connections;
        bool overall = false;
        bool first = false;
    };

    /// What take gives: a place in both counts, or the refusal.
    struct Taken {
        Place place;
        std::optional<Refusal> refusal;
    };

    ClientShares();
    ClientShares(const ClientShares&) = delete;
    ClientShares& operator=(const ClientShares&) = delete;
    ~ClientShares();

    /// A place for one more connection of client, open and in its handshake, when both bounds leave room for
    /// it; open connections are checked first.
    Taken take(const boost::asio::ip::address& client, const Bound& connections, const Bound& handshakes);

    /// The client that an accepted socket's peer address stands for: the IPv4 address of an IPv4-mapped
    /// one, any other address whole (IPv6 addresses are never grouped by prefix).
    static boost::asio::ip::address clientOf(const boost::asio::ip::address& peer);

private:
    std::shared_ptr<Table> table;
};

}  // namespace quenmark::http
