#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "wolproxy/include/server/ClientShares.hpp"

namespace quenmark::http {
namespace {

namespace ip = boost::asio::ip;
using Count = ClientShares::Count;
using Bound = ClientShares::Bound;

constexpr Bound kRoomy{1000, 1000};

const char* nameOf(Count count) { return count == Count::Connections ? "connections" : "handshakes"; }

// The bounds for take with bound on count and room on the other.
std::pair<Bound, Bound> boundsWith(Count count, const Bound& bound) {
    return count == Count::Connections ? std::pair{bound, kRoomy} : std::pair{kRoomy, bound};
}

ClientShares::Taken take(ClientShares& shares, const ip::address& client, Count count, const Bound& bound) {
    const auto [connections, handshakes] = boundsWith(count, bound);
    return shares.take(client, connections, handshakes);
}

// count places of client; for the open connections, of connections whose handshakes have ended.
void hold(ClientShares& shares, const ip::address& client, Count count, int places,
          std::vector<ClientShares::Place>& held) {
    for (int i = 0; i < places; ++i) {
        auto taken = shares.take(client, kRoomy, kRoomy);
        ASSERT_TRUE(taken.place);
        if (count == Count::Connections) {
            taken.place.release(Count::Handshakes);
        }
        held.push_back(std::move(taken.place));
    }
}

TEST(ClientSharesTest, AClientIsItsWholeAddressAndAMappedIPv4AddressIsTheIPv4One) {
    const struct {
        const char* peer;
        const char* client;
    } rows[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::ffff:127.0.0.1", "127.0.0.1"},
        {"2001:db8::1", "2001:db8::1"},
        // Hosts of one local network share the /64: each is a client of its own.
        {"fe80::1", "fe80::1"},
        {"fe80::2", "fe80::2"},
        {"::1", "::1"},
        {"::", "::"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ClientShares::clientOf(ip::make_address(row.peer)), ip::make_address(row.client)) << row.peer;
    }
}

// The share is kept only once half the bound is taken, so that a lone client
// (or many users behind one address) is not refused on an idle service; the
// bound itself holds for everyone. The same rule for both counts.
TEST(ClientSharesTest, AShareHoldsFromHalfTheBoundAndTheBoundAlways) {
    enum class Outcome { Place, ClientRefused, AllRefused };
    const Bound bound{8, 2};
    const struct {
        const char* name;
        int own;     // places the client holds
        int others;  // places another client holds
        Outcome outcome;
    } rows[] = {
        {"idle service, first place", 0, 0, Outcome::Place},
        {"below half, at its share", 2, 0, Outcome::Place},
        {"below half, past its share", 3, 0, Outcome::Place},
        {"just below half, at its share", 2, 1, Outcome::Place},
        {"at half, holding its share", 2, 2, Outcome::ClientRefused},
        {"at half, holding more than its share", 4, 0, Outcome::ClientRefused},
        {"above half, holding its share", 2, 5, Outcome::ClientRefused},
        {"at half, below its share", 1, 3, Outcome::Place},
        {"at half, another client's first place", 0, 4, Outcome::Place},
        {"one below the bound, another client's first place", 0, 7, Outcome::Place},
        {"at the bound, another client", 0, 8, Outcome::AllRefused},
        {"at the bound, alone", 8, 0, Outcome::AllRefused},
    };
    const auto client = ip::make_address("192.0.2.1");
    const auto other = ip::make_address("2001:db8::1");
    for (const Count count : {Count::Connections, Count::Handshakes}) {
        for (const auto& row : rows) {
            const std::string name = std::string(nameOf(count)) + ", " + row.name;
            ClientShares shares;
            std::vector<ClientShares::Place> held;
            hold(shares, client, count, row.own, held);
            hold(shares, other, count, row.others, held);
            const auto taken = take(shares, client, count, bound);
            EXPECT_EQ(bool(taken.place), row.outcome == Outcome::Place) << name;
            if (row.outcome == Outcome::Place) {
                EXPECT_FALSE(taken.refusal) << name;
                continue;
            }
            ASSERT_TRUE(taken.refusal) << name;
            EXPECT_EQ(taken.refusal->count, count) << name;
            EXPECT_EQ(taken.refusal->overall, row.outcome == Outcome::AllRefused) << name;
            EXPECT_TRUE(taken.refusal->first) << name;
        }
    }
}

// Open connections are counted from the accept to the close, handshakes only
// until they end: a client whose connections are idle may start handshakes,
// and a refusal of either count holds nothing of the other.
TEST(ClientSharesTest, ThePlacesOfAConnectionGoBackEachInItsOwnTime) {
    const auto client = ip::make_address("192.0.2.1");
    const Bound one{1, 1};
    ClientShares shares;
    auto first = shares.take(client, {2, 2}, one);
    ASSERT_TRUE(first.place);
    const auto busy = shares.take(client, {2, 2}, one);
    ASSERT_TRUE(busy.refusal);
    EXPECT_EQ(busy.refusal->count, Count::Handshakes);
    first.place.release(Count::Handshakes);
    auto second = shares.take(client, {2, 2}, one);
    ASSERT_TRUE(second.place) << "a handshake once the first has ended";
    second.place.release(Count::Handshakes);
    const auto full = shares.take(client, {2, 2}, one);
    ASSERT_TRUE(full.refusal);
    EXPECT_EQ(full.refusal->count, Count::Connections);
    EXPECT_TRUE(full.refusal->overall);

    first.place.release();
    second.place.release();
    EXPECT_FALSE(first.place);
    EXPECT_TRUE(shares.take(client, one, one).place) << "the refusals held nothing";
}

// A refusal is news once per episode: for a client's share, while the client
// holds places of that count without a break; at the bound, until a place
// has been given again. A place given back, also after the table has gone,
// ends what it held.
TEST(ClientSharesTest, AFirstRefusalOncePerEpisode) {
    enum Refused { No, First, Again };
    const auto first = ip::make_address("192.0.2.1");
    const auto second = ip::make_address("192.0.2.2");
    const auto third = ip::make_address("2001:db8::1");
    const Bound bound{6, 1};
    for (const Count count : {Count::Connections, Count::Handshakes}) {
        std::optional<ClientShares> shares(std::in_place);
        std::vector<ClientShares::Place> held;
        const auto refused = [&](const ip::address& client) {
            auto taken = take(*shares, client, count, bound);
            if (!taken.refusal) {
                held.push_back(std::move(taken.place));
                return No;
            }
            return taken.refusal->first ? First : Again;
        };
        hold(*shares, second, count, 2, held);
        std::vector<ClientShares::Place> own;
        hold(*shares, first, count, 2, own);
        EXPECT_EQ(refused(first), First) << nameOf(count);
        EXPECT_EQ(refused(first), Again) << nameOf(count) << ": within the episode";
        own.front().release(count);
        EXPECT_EQ(refused(first), Again) << nameOf(count) << ": the client held places throughout";
        own.back().release(count);
        EXPECT_EQ(refused(first), No) << nameOf(count) << ": the client held none";
        hold(*shares, first, count, 1, held);
        EXPECT_EQ(refused(first), First) << nameOf(count) << ": a new episode";

        hold(*shares, second, count, 2, held);
        EXPECT_EQ(refused(third), First) << nameOf(count) << ": at the bound";
        EXPECT_EQ(refused(third), Again) << nameOf(count) << ": still at the bound";
        held.front().release();
        EXPECT_EQ(refused(third), No) << nameOf(count) << ": a place given back";
        EXPECT_EQ(refused(third), First) << nameOf(count) << ": at the bound again after a place was given";

        shares.reset();
        held.clear();  // gives places back to a table that only they still hold
        own.clear();
    }
}

}  // namespace
}  // namespace quenmark::http
