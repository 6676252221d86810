/*
 * Counts the connections and handshakes each client address holds, and their totals, under one
 * mutex. take refuses a new place when a total reaches its bound, or, once a total is at half its
 * bound, when the client already holds its share. Otherwise take returns a Place holding one of
 * each, which release gives back. The table is shared by pointer, so places can outlive
 * ClientShares. Refusal flags mark the first refusal of a run, so callers can report it once.
 */
#include "wolproxy/include/server/ClientShares.hpp"

#include <mutex>
#include <utility>

namespace quenmark::http {

namespace ip = boost::asio::ip;

namespace {

// A Count indexes the two-element arrays held, refused, refusing and holds.
constexpr std::size_t indexOf(ClientShares::Count count) { return static_cast<std::size_t>(count); }

}  // namespace

struct ClientShares::Table {
    std::mutex mutex;
    Entries entries;                      // never an entry that holds nothing
    std::array<unsigned, 2> held{};       // by Count, all clients together
    std::array<bool, 2> refusing{false};  // by Count: refused at the overall bound since a place was last given

    // Why the client of counts gets no place of count; none when it gets one.
    std::optional<Refusal> refusal(Count count, const Bound& bound, Entry& counts);
};

// A new place holds one connection and one handshake.
ClientShares::Place::Place(std::shared_ptr<Table> tableIn, Entries::iterator entryIn) noexcept
    : table(std::move(tableIn)), entry(entryIn), holds{true, true} {}

// The moved-from place holds nothing and has no table, so its release does nothing.
ClientShares::Place::Place(Place&& other) noexcept
    : table(std::move(other.table)), entry(other.entry), holds(std::exchange(other.holds, {false, false})) {}

ClientShares::Place& ClientShares::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        // Whatever this place held is given back before it takes over the other's.
        release();
        table = std::move(other.table);
        entry = other.entry;
        holds = std::exchange(other.holds, {false, false});
    }
    return *this;
}

void ClientShares::Place::release(Count count) noexcept {
    if (!table || !holds[indexOf(count)]) {
        return;
    }
    holds[indexOf(count)] = false;
    // Worked out before locking, while holds is this place's own state.
    const bool holdsMore = holds[0] || holds[1];
    {
        const std::lock_guard lock(table->mutex);
        --table->held[indexOf(count)];
        Entry& counts = entry->second;
        if (--counts.held[indexOf(count)] == 0) {
            // Once the client holds none of this count, its next refusal is again reported as the
            // first.
            counts.refused[indexOf(count)] = false;
        }
        if (counts.held[0] == 0 && counts.held[1] == 0) {
            // Only when no place of this client holds anything is the entry removed, which keeps
            // the rule that no entry holds nothing.
            table->entries.erase(entry);
        }
    }
    if (!holdsMore) {
        // Without the table, later release calls return at once.
        table.reset();
    }
}

void ClientShares::Place::release() noexcept {
    release(Count::Handshakes);
    release(Count::Connections);
}

std::optional<ClientShares::Refusal> ClientShares::Table::refusal(Count count, const Bound& bound, Entry& counts) {
    const std::size_t i = indexOf(count);
    if (held[i] >= bound.most) {
        // The last value is true only for the first overall refusal since a place was last given.
        return Refusal{count, true, !std::exchange(refusing[i], true)};
    }
    // Below half the bound there is room enough that no share needs keeping.
    if (2 * held[i] >= bound.most && counts.held[i] >= bound.perClient) {
        return Refusal{count, false, !std::exchange(counts.refused[i], true)};
    }
    return std::nullopt;
}

ClientShares::ClientShares() : table(std::make_shared<Table>()) {}

ClientShares::~ClientShares() = default;

ClientShares::Taken ClientShares::take(const ip::address& client, const Bound& connections, const Bound& handshakes) {
    const std::lock_guard lock(table->mutex);
    // A new client gets an empty entry, which is removed again on refusal if it holds nothing.
    const auto entry = table->entries.try_emplace(client).first;
    Entry& counts = entry->second;
    // Connections are checked first, so when both counts would refuse, the refusal names
    // connections.
    for (const auto& [count, bound] : {std::pair{Count::Connections, connections}, {Count::Handshakes, handshakes}}) {
        if (auto refusal = table->refusal(count, bound, counts)) {
            if (counts.held[0] == 0 && counts.held[1] == 0) {
                table->entries.erase(entry);
            }
            return {Place(), refusal};
        }
    }
    for (std::size_t i = 0; i < 2; ++i) {
        ++table->held[i];
        ++counts.held[i];
        // Giving a place ends a run of overall refusals, so the next one counts as the first.
        table->refusing[i] = false;
    }
    return {Place(table, entry), std::nullopt};
}

ip::address ClientShares::clientOf(const ip::address& peer) {
    if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, peer.to_v6());
    }
    return peer;
}

}  // namespace quenmark::http
