/*
 * Tests a UDP connection built on the shared AsyncConnection code, from its numbering to its
 * close. It covers connection ids counted apart from stream connections, a start that succeeds
 * without a socket, replies sent to the last sender, single pending receives, endpoint lookups,
 * per-datagram write failures, close on a send error after init, and repeated close. The fixture
 * opens and binds each connection's socket on that connection's own context through onContext,
 * while peer sockets on clientIo send and receive datagrams. Results cross back to the test thread
 * through promises, Outcomes or values returned by onContext.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <future>
#include <string>
#include <vector>

#include "common/connection/AsyncConnection.hpp"
#include "common/connection/AsyncConnectionUdp.hpp"
#include "common/connection/AuthInfo.hpp"
#include "common/transport/TcpTransport.hpp"
#include "tests/common/connection/OnContext.hpp"
#include "tests/common/connection/WriteOutcomes.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/LoopbackFixture.hpp"
#include "tests/support/TestWait.hpp"

namespace {

using boost::system::error_code;
using quenmark::test::onContext;
using quenmark::test::Outcome;
using quenmark::test::Outcomes;
using quenmark::test::receiveDatagram;
using quenmark::test::waitFor;
using quenmark::transport::AsyncConnectionUdp;
using quenmark::transport::IoHandler;
namespace error = boost::asio::error;
namespace ip = boost::asio::ip;

class AsyncConnectionUdpTest : public quenmark::test::LoopbackFixture {
protected:
    /// A UDP connection whose socket is bound to an ephemeral port on address.
    std::shared_ptr<AsyncConnectionUdp> bound(const std::string& address = "127.0.0.1") {
        // The socket is opened with the family of the given address and bound to port 0, all on
        // the connection's context.
        auto connection = std::make_shared<AsyncConnectionUdp>(pool.next());
        onContext(connection, [&] {
            connection->socket().open(ip::make_address(address).is_v4() ? ip::udp::v4() : ip::udp::v6());
            connection->socket().bind({ip::make_address(address), 0});
        });
        return connection;
    }
    // Reads the port the system chose, on the connection's context.
    ip::udp::endpoint localEndpoint(const std::shared_ptr<AsyncConnectionUdp>& connection) {
        return onContext(connection, [&] { return connection->socket().local_endpoint(); });
    }
};

TEST_F(AsyncConnectionUdpTest, CountsApartFromStreamConnections) {
    // The numbers are process-wide: earlier connections took the ones before.
    const auto stream = [this] {
        return std::make_shared<quenmark::transport::AsyncConnection>(
            std::make_shared<quenmark::transport::TcpTransport>(pool.next(), nullptr));
    };
    // The log prefix is "[cid:N]" followed by two spaces.
    const auto prefix = [](unsigned id) { return "[cid:" + std::to_string(id) + "]  "; };
    const auto firstStream = stream();
    const auto first = std::make_shared<AsyncConnectionUdp>(pool.next());
    EXPECT_EQ(first->getLogPrefix(), prefix(first->getConnectionId()));
    // The stream made after the first UDP connection still gets the next stream number, so UDP
    // connections draw from their own counter.
    EXPECT_EQ(stream()->getConnectionId(), firstStream->getConnectionId() + 1);
    // Id 0 takes the next number; any other id is kept, a given AuthInfo too.
    EXPECT_EQ(std::make_shared<AsyncConnectionUdp>(pool.next(), nullptr, 0)->getLogPrefix(),
              prefix(first->getConnectionId() + 1));
    // An explicit id is kept and takes no number. With first at n, the default connections get
    // n+1, n+2 (the AuthInfo one) and n+3, while this one is 9.
    EXPECT_EQ(std::make_shared<AsyncConnectionUdp>(pool.next(), nullptr, 9)->getLogPrefix(), "[cid:9]  ");
    const auto given = std::make_shared<quenmark::authentication::AuthInfo>();
    EXPECT_EQ(std::make_shared<AsyncConnectionUdp>(pool.next(), given, 0)->getAuthInfo(), given);
    EXPECT_EQ(std::make_shared<AsyncConnectionUdp>(pool.next())->getConnectionId(), first->getConnectionId() + 3);
}

TEST_F(AsyncConnectionUdpTest, StartReportsSuccessWithoutASocket) {
    const auto connection = std::make_shared<AsyncConnectionUdp>(pool.next());
    // The connection reports a transport before any socket exists, and starting it reports success
    // without opening one.
    EXPECT_TRUE(connection->isTransportConnected());
    std::promise<bool> started;
    auto result = started.get_future();
    connection->postStartTransport([&](bool ok, const error_code& ec) { started.set_value(ok && !ec); });
    ASSERT_TRUE(waitFor(result));
    EXPECT_TRUE(result.get());
    EXPECT_FALSE(onContext(connection, [&] { return connection->socket().is_open(); }));
}

// A receive makes the sender the remote endpoint, so the answer goes back to it.
TEST_F(AsyncConnectionUdpTest, AnswersTheSenderOfTheLastDatagram) {
    // Each pass uses one family for both the connection and its peer, covering IPv4 and IPv6.
    for (const std::string address : {"127.0.0.1", "::1"}) {
        const auto connection = bound(address);
        ip::udp::socket peer(clientIo, ip::udp::endpoint(ip::make_address(address), 0));
        boost::asio::streambuf input;
        std::promise<Outcome> received;
        auto result = received.get_future();
        onContext(connection, [&] {
            connection->async_read_some(input, [&](const error_code& ec, std::size_t n) {
                // The handler clears the pending-read flag itself before reporting the outcome.
                connection->clearReadPending();
                received.set_value({ec, n});
            });
        });
        peer.send_to(boost::asio::buffer(std::string("ping")), localEndpoint(connection));
        ASSERT_TRUE(waitFor(result)) << address;
        EXPECT_EQ(result.get(), (Outcome{error_code(), 4})) << address;
        EXPECT_EQ(connection->streambufToString(input), "ping") << address;

        // Offset 1 skips the first byte, so "pong" goes to the peer that sent "ping".
        connection->postWrite(std::string("xpong"), 1, IoHandler());
        EXPECT_EQ(receiveDatagram(clientIo, peer), "pong") << address;
    }
}

TEST_F(AsyncConnectionUdpTest, ReceivesIntoAFixedBuffer) {
    const auto connection = bound();
    ip::udp::socket peer(clientIo, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    std::array<char, 16> buffer{};
    std::promise<std::size_t> received;
    auto result = received.get_future();
    onContext(connection, [&] {
        connection->async_read_some(boost::asio::buffer(buffer),
                                    [&](const error_code&, std::size_t n) { received.set_value(n); });
    });
    peer.send_to(boost::asio::buffer(std::string("hello")), localEndpoint(connection));
    ASSERT_TRUE(waitFor(result));
    EXPECT_EQ(std::string(buffer.data(), result.get()), "hello");
    // The reply goes to the sender of "hello", which a fixed-buffer receive records too.
    connection->write(std::string("back"), 0, IoHandler());
    EXPECT_EQ(receiveDatagram(clientIo, peer), "back");
}

// Two reads are started in one context task; the second is refused with one ERROR entry and its
// handler never runs.
TEST_F(AsyncConnectionUdpTest, ASecondReceiveIsRefused) {
    const auto connection = bound();
    boost::asio::streambuf input;
    std::atomic<int> calls{0};
    onContext(connection, [&] {
        connection->async_read_some(input, [&](const error_code&, std::size_t) { ++calls; });
        connection->async_read_some(input, [&](const error_code&, std::size_t) { ++calls; });
    });
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL,
                         connection->getLogPrefix() + "async_read_some called but reading is already pending!"),
              1u)
        << logs.dump();
    connection->postClose("done");
    // The close aborts the first read; the later empty context task gives a stray second call time
    // to show before calls is checked again.
    EXPECT_TRUE(quenmark::test::waitUntil([&] { return calls == 1; }));  // the first, aborted by the close
    onContext(connection, [] {});
    EXPECT_EQ(calls, 1);
}

TEST_F(AsyncConnectionUdpTest, AStreambufTooSmallThrowsToTheCaller) {
    const auto connection = bound();
    // A streambuf capped at 100 bytes is too small for a receive, so async_read_some throws
    // length_error to the caller, and the pending flag stays set.
    boost::asio::streambuf small(100);
    onContext(connection, [&] { EXPECT_THROW(connection->async_read_some(small, IoHandler()), std::length_error); });
    EXPECT_TRUE(connection->isReadPending());
}

// On a bound socket with no peer, initEndpoint logs three warnings (remote ip, remote port,
// sockaddr) and leaves the ip empty, the port 0 and getSockAddr false.
TEST_F(AsyncConnectionUdpTest, InitEndpointWithoutAPeerWarnsThreeTimes) {
    const auto connection = bound();
    onContext(connection, [&] { connection->initEndpoint(); });
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, connection->getLogPrefix() +
                                                        " Exception while getting remote ip caught. Therefore no "
                                                        "client ip will be visible. Error was: remote_endpoint: "),
              1u)
        << logs.dump();
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, "remote port caught"), 1u);
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, "Exception in getSockAddr_in caught"), 1u);
    EXPECT_EQ(connection->getRemoteIp(), "");
    EXPECT_EQ(connection->getRemotePort(), 0);
    const sockaddr* address = nullptr;
    int length = 0;
    EXPECT_FALSE(connection->getSockAddr(&address, &length));
}

// The sockaddr length follows the family of the remote ip: 16 for the IPv4 address and 28 for the
// IPv6 one, and getSockAddr returns the same 28.
TEST_F(AsyncConnectionUdpTest, SockAddrLengthFollowsTheFamily) {
    const auto connection = bound();
    connection->setRemoteIp("192.0.2.1");
    const sockaddr* address = nullptr;
    int length = 0;
    ASSERT_TRUE(connection->getSockAddr(&address, &length));
    EXPECT_EQ(AsyncConnectionUdp::sockAddrLength(address), 16);
    connection->setRemoteIp("2001:db8::1");
    ASSERT_TRUE(connection->getSockAddr(&address, &length));
    EXPECT_EQ(AsyncConnectionUdp::sockAddrLength(address), 28);
    EXPECT_EQ(length, 28);
}

// Each datagram stands alone: one that cannot be sent fails with its own
// error, and those queued behind it still go out. Without init nothing
// listens to errorSignal, so the socket stays usable.
TEST_F(AsyncConnectionUdpTest, AFailedDatagramFailsAloneAndTheOnesBehindItAreSent) {
    const auto connection = bound();
    ip::udp::socket peer(clientIo, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    boost::asio::streambuf input;
    std::promise<void> aimed;
    auto aimedResult = aimed.get_future();
    // The first receive makes the peer the remote endpoint, so the writes below go to it.
    onContext(connection,
              [&] { connection->async_read_some(input, [&](const error_code&, std::size_t) { aimed.set_value(); }); });
    peer.send_to(boost::asio::buffer(std::string("hi")), localEndpoint(connection));
    ASSERT_TRUE(waitFor(aimedResult));  // the connection now aims at peer

    Outcomes outcomes;
    // All four writes go into one context task, so every datagram is queued before the first send
    // completes.
    onContext(connection, [&] {  // all queued before the first send completes
        connection->write(std::string("before"), 0, outcomes.handler("before"));
        connection->write(std::string(70000, 'x'), 0, outcomes.handler("too long"));
        connection->write(std::string("after"), 0, outcomes.handler("after"));
        connection->write(std::string("last"), 0, outcomes.handler("last"));
    });
    EXPECT_EQ(receiveDatagram(clientIo, peer), "before");
    EXPECT_EQ(receiveDatagram(clientIo, peer), "after");
    EXPECT_EQ(receiveDatagram(clientIo, peer), "last");
    onContext(connection, [] {});
    // Each handler gets its own outcome: byte counts 6, 5 and 4 for the sent ones, message_size
    // with 0 for the oversized one.
    const std::vector<std::pair<std::string, Outcome>> expected = {{"before", {error_code(), 6}},
                                                                   {"too long", {error::message_size, 0}},
                                                                   {"after", {error_code(), 5}},
                                                                   {"last", {error_code(), 4}}};
    EXPECT_EQ(outcomes.get(), expected);
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL,
                         connection->getLogPrefix() +
                             "AsyncConnection::writeHandler Error was : " + error_code(error::message_size).message()),
              1u)
        << logs.dump();
    // The failure logged one warning and left the socket open.
    EXPECT_TRUE(onContext(connection, [&] { return connection->socket().is_open(); }));
}

// After init, a send error closes the connection, and the close reason is that error's message;
// here the socket was never opened, so the error is bad_descriptor.
TEST_F(AsyncConnectionUdpTest, ASendErrorAfterInitClosesTheConnection) {
    const auto connection = std::make_shared<AsyncConnectionUdp>(pool.next());
    connection->init();
    std::promise<Outcome> failed;
    auto result = failed.get_future();
    // The socket was never opened: the send fails.
    connection->postWrite(std::string("x"), 0, [&](const error_code& ec, std::size_t n) { failed.set_value({ec, n}); });
    ASSERT_TRUE(waitFor(result));
    EXPECT_EQ(result.get(), (Outcome{error::bad_descriptor, 0}));
    // The close is posted after the handlers have run.
    EXPECT_TRUE(quenmark::test::waitUntil([&] { return !connection->getCloseReason().empty(); }));
    EXPECT_EQ(connection->getCloseReason(), error_code(error::bad_descriptor).message());
}

// The second close keeps the first reason, a later write is aborted with zero bytes, the socket
// ends closed, and the test checks that no ERROR entry was logged.
TEST_F(AsyncConnectionUdpTest, CloseTwiceKeepsTheFirstReasonAndAbortsLaterWrites) {
    const auto connection = bound();
    connection->postClose("first");
    connection->postClose("second");
    std::promise<Outcome> late;
    auto result = late.get_future();
    connection->postWrite(std::string("late"), 0, [&](const error_code& ec, std::size_t n) {
        late.set_value({ec, n});
    });
    ASSERT_TRUE(waitFor(result));
    EXPECT_EQ(result.get(), (Outcome{error::operation_aborted, 0}));
    EXPECT_EQ(connection->getCloseReason(), "first");
    EXPECT_FALSE(onContext(connection, [&] { return connection->socket().is_open(); }));
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, ""), 0u) << logs.dump();
}

}  // namespace
