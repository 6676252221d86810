/*
 * Counts, for each client address, how many shares are held, in a table behind a mutex that the
 * owner and every live Share hold together. take grants a Share while the client holds fewer than
 * most, and otherwise refuses. Share::release counts down and erases the entry once it reaches
 * zero. clientOf turns IPv4-mapped IPv6 peers into plain IPv4, so both forms count as one client.
 */
#include "wolproxy/include/server/HandshakeShares.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace quenmark::http {

namespace ip = boost::asio::ip;

struct HandshakeShares::Table {
    struct Entry {
        unsigned held = 0;
        bool refused = false;  // since the entry was made
    };

    std::mutex mutex;
    std::map<ip::address, Entry> entries;  // never an entry that holds nothing
};

HandshakeShares::Share::Share(std::shared_ptr<Table> tableIn, const ip::address& clientIn) noexcept
    : table(std::move(tableIn)), client(clientIn) {}

HandshakeShares::Share& HandshakeShares::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        release();
        table = std::move(other.table);
        client = other.client;
    }
    return *this;
}

void HandshakeShares::Share::release() noexcept {
    if (!table) {
        return;
    }
    {
        const std::lock_guard lock(table->mutex);
        const auto entry = table->entries.find(client);
        if (--entry->second.held == 0) {
            table->entries.erase(entry);
        }
    }
    // An empty table marks the share as released, so a second release or a moved-from share
    // returns at once.
    table.reset();
}

HandshakeShares::HandshakeShares() : table(std::make_shared<Table>()) {}

HandshakeShares::~HandshakeShares() = default;

HandshakeShares::Taken HandshakeShares::take(const ip::address& client, const unsigned most) {
    const std::lock_guard lock(table->mutex);
    const auto [entry, made] = table->entries.try_emplace(client);
    if (entry->second.held < most) {
        ++entry->second.held;
        return {Share(table, client), false};
    }
    if (made) {  // most is 0
        table->entries.erase(entry);
        return {Share(), true};
    }
    // With most 2, the first two takes get shares, the third is refused as first (true), and the
    // fourth is refused as false; once both shares are released the entry is erased, so the next
    // refusal is first again.
    return {Share(), !std::exchange(entry->second.refused, true)};
}

ip::address HandshakeShares::clientOf(const ip::address& peer) {
    if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, peer.to_v6());
    }
    return peer;
}

}  // namespace quenmark::http
