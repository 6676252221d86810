#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "wolproxy/include/server/HandshakeShares.hpp"

namespace quenmark::http {
namespace {

namespace ip = boost::asio::ip;

TEST(HandshakeSharesTest, AClientIsItsWholeAddressAndAMappedIPv4AddressIsTheIPv4One) {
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
        EXPECT_EQ(HandshakeShares::clientOf(ip::make_address(row.peer)), ip::make_address(row.client)) << row.peer;
    }
}

// Each client has its share of its own; a place given back, also after the
// table has gone, lets the client take one again. A refusal is news once in
// the time a client holds handshakes without a break.
TEST(HandshakeSharesTest, AClientGetsAtMostItsShareAndAFirstRefusalOncePerEpisode) {
    const auto first = ip::make_address("192.0.2.1");
    const auto second = ip::make_address("2001:db8::1");
    std::optional<HandshakeShares> shares(std::in_place);
    std::vector<HandshakeShares::Share> held;
    for (int i = 0; i < 2; ++i) {
        auto taken = shares->take(first, 2);
        ASSERT_TRUE(taken.share) << "place " << i;
        held.push_back(std::move(taken.share));
    }
    EXPECT_TRUE(shares->take(first, 2).firstRefusal);
    EXPECT_FALSE(shares->take(first, 2).share);
    EXPECT_FALSE(shares->take(first, 2).firstRefusal) << "refused again within the episode";
    EXPECT_TRUE(shares->take(second, 2).share) << "another client";

    held.front().release();
    auto again = shares->take(first, 2);
    EXPECT_TRUE(again.share) << "a place given back";
    EXPECT_FALSE(shares->take(first, 2).firstRefusal) << "the client held handshakes throughout";

    held.clear();
    again.share.release();
    held.push_back(shares->take(first, 2).share);
    held.push_back(shares->take(first, 2).share);
    EXPECT_TRUE(shares->take(first, 2).firstRefusal) << "a new episode after the client held none";

    shares.reset();
    held.clear();  // gives places back to a table that only they still hold
}

}  // namespace
}  // namespace quenmark::http
