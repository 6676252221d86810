#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <future>

#include "common/connection/AsyncConnectionUdpBroadcastClient.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/NetworkNamespace.hpp"
#include "tests/support/RunningPool.hpp"
#include "tests/support/TestWait.hpp"

namespace {

using boost::system::error_code;
using quenmark::test::receiveDatagram;
using quenmark::test::runOn;
using quenmark::test::waitFor;
using quenmark::transport::AsyncConnectionUdpBroadcastClient;
using quenmark::transport::IoHandler;
namespace error = boost::asio::error;
namespace ip = boost::asio::ip;

using Outcome = std::pair<error_code, std::size_t>;

// The pool is made inside each test body: tests that broadcast must enter their
// private network namespace before any thread exists.
class AsyncConnectionUdpBroadcastClientTest : public quenmark::test::LogCaptureFixture {
protected:
    /// A UDP receiver on 0.0.0.0 and an ephemeral port, as a Wake-on-LAN target listens.
    ip::udp::socket receiver() { return ip::udp::socket(testIo, ip::udp::endpoint(ip::address_v4::any(), 0)); }

    // Posts one write and blocks until its completion handler reports the error code and byte
    // count; the promise lives in this frame, so the call waits for the outcome before returning.
    static Outcome written(const std::shared_ptr<AsyncConnectionUdpBroadcastClient>& client, std::string data) {
        std::promise<Outcome> done;
        auto result = done.get_future();
        client->postWrite(std::move(data), 0, [&](const error_code& ec, std::size_t n) { done.set_value({ec, n}); });
        EXPECT_TRUE(waitFor(result));
        return result.get();
    }

    // Context for the receiver sockets only, apart from the pool that drives the client.
    boost::asio::io_context testIo;
};

TEST_F(AsyncConnectionUdpBroadcastClientTest, DeliversExactlyTheDatagramsSent) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    quenmark::test::RunningPool pool;
    auto target = receiver();
    const auto port = target.local_endpoint().port();
    const auto client = std::make_shared<AsyncConnectionUdpBroadcastClient>(pool.next());
    // Before any opening the client reports no transport; after opening it reports one, and
    // connectedSignal fires exactly once (checked below).
    EXPECT_FALSE(client->isTransportConnected());
    std::atomic<int> connected{0};
    client->connectedSignal.connect([&] { ++connected; });

    client->postOpenBroadcast(port);
    const std::string packet(102, '\xff');
    // Offset 0 sends the whole string; an empty IoHandler does not stop the datagram from going
    // out.
    client->postWrite(packet, 0, IoHandler());
    client->postWrite(std::string("second"), 0, IoHandler());
    // The vector holds six chars but the length is 5, so "third" arrives and the trailing '?' is
    // cut off.
    client->postWrite(std::make_shared<std::vector<char>>(std::vector<char>{'t', 'h', 'i', 'r', 'd', '?'}), 5, 0,
                      IoHandler());

    EXPECT_EQ(receiveDatagram(testIo, target), packet);
    EXPECT_EQ(receiveDatagram(testIo, target), "second");
    EXPECT_EQ(receiveDatagram(testIo, target), "third");
    // The sentinel's handler proves the earlier sends finished; once it arrives, an empty receive
    // queue shows no extra datagrams slipped in.
    EXPECT_EQ(written(client, "sentinel"), (Outcome{error_code(), 8}));
    EXPECT_EQ(receiveDatagram(testIo, target), "sentinel");
    EXPECT_EQ(target.available(), 0u);  // nothing else arrived
    EXPECT_TRUE(client->isTransportConnected());
    EXPECT_EQ(connected, 1);

    // After the close, a new write is aborted with zero bytes and the client keeps the reason it
    // was given.
    client->postClose("Shutdown of server.");
    EXPECT_EQ(written(client, "late"), (Outcome{error::operation_aborted, 0}));
    EXPECT_FALSE(client->isTransportConnected());
    EXPECT_EQ(client->getCloseReason(), "Shutdown of server.");
}

// Magic packets queued behind one that cannot be sent still go out.
TEST_F(AsyncConnectionUdpBroadcastClientTest, APacketThatCannotBeSentDoesNotTakeTheNextOnesWithIt) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    quenmark::test::RunningPool pool;
    auto target = receiver();
    const auto client = std::make_shared<AsyncConnectionUdpBroadcastClient>(pool.next());
    client->postOpenBroadcast(target.local_endpoint().port());
    std::promise<Outcome> failed;
    auto result = failed.get_future();
    client->postWrite(std::string("first"), 0, IoHandler());
    // 70000 bytes exceeds the largest UDP payload, so this send fails with message_size while the
    // others succeed.
    client->postWrite(std::string(70000, 'x'), 0, [&](const error_code& ec, std::size_t n) {
        failed.set_value({ec, n});
    });
    client->postWrite(std::string("second"), 0, IoHandler());
    client->postWrite(std::string("third"), 0, IoHandler());
    EXPECT_EQ(receiveDatagram(testIo, target), "first");
    EXPECT_EQ(receiveDatagram(testIo, target), "second");
    EXPECT_EQ(receiveDatagram(testIo, target), "third");
    // The failed packet's outcome is read only after the later ones arrived, and the transport
    // stays connected, so the failure did not close the client.
    ASSERT_TRUE(waitFor(result));
    EXPECT_EQ(result.get(), (Outcome{error::message_size, 0}));
    EXPECT_TRUE(client->isTransportConnected());
}

// The target is set before the socket is opened, so a second opening that fails still moves it.
TEST_F(AsyncConnectionUdpBroadcastClientTest, ASecondOpeningFailsButKeepsTheSocketAndTheNewPort) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    quenmark::test::RunningPool pool;
    auto first = receiver();
    auto second = receiver();
    const auto client = std::make_shared<AsyncConnectionUdpBroadcastClient>(pool.next());
    std::vector<std::string> reasons;
    client->errorSignal.connect([&](const std::string& reason) { reasons.push_back(reason); });

    // Two openings are posted back to back; the second fails with already_open, yet "moved"
    // reaches the second receiver and not the first.
    client->postOpenBroadcast(first.local_endpoint().port());
    client->postOpenBroadcast(second.local_endpoint().port());
    EXPECT_EQ(written(client, "moved"), (Outcome{error_code(), 5}));
    EXPECT_EQ(receiveDatagram(testIo, second), "moved");
    EXPECT_EQ(first.available(), 0u);

    // The reported reason is the step name "open: " followed by the system error message.
    const std::string failure = "open: " + error_code(error::already_open).message();
    // reasons is read through runOn on the client's context instead of straight from the test
    // thread.
    ASSERT_EQ(runOn(*client->getIOService(), [&] { return reasons; }), std::vector<std::string>{failure});
    // Exactly one ERROR entry carries the client's prefix, and it holds the same text as the
    // signal.
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, client->getLogPrefix()), 1u) << logs.dump();
    EXPECT_TRUE(logs.contains(failure));
    EXPECT_TRUE(client->isTransportConnected());
}

TEST_F(AsyncConnectionUdpBroadcastClientTest, ASendBeforeOpeningFailsAndALaterOpeningWorks) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    quenmark::test::RunningPool pool;
    auto target = receiver();
    const auto client = std::make_shared<AsyncConnectionUdpBroadcastClient>(pool.next());
    // A write before any opening fails with bad_descriptor and logs one warning, but it leaves the
    // client able to open and send afterwards.
    EXPECT_EQ(written(client, "too early"), (Outcome{error::bad_descriptor, 0}));
    EXPECT_EQ(
        logs.count(log4cplus::WARN_LOG_LEVEL, client->getLogPrefix() + "AsyncConnection::writeHandler Error was : " +
                                                  error_code(error::bad_descriptor).message()),
        1u)
        << logs.dump();

    client->postOpenBroadcast(target.local_endpoint().port());
    EXPECT_EQ(written(client, "now"), (Outcome{error_code(), 3}));
    EXPECT_EQ(receiveDatagram(testIo, target), "now");
}

// Calls openBroadcast directly on the client's context: the first call succeeds and the second
// throws a system_error whose code is already_open and whose what() starts with "open".
TEST_F(AsyncConnectionUdpBroadcastClientTest, DirectOpeningThrowsNamingTheStep) {
    quenmark::test::RunningPool pool;
    const auto client = std::make_shared<AsyncConnectionUdpBroadcastClient>(pool.next());
    runOn(*client->getIOService(), [&] { client->openBroadcast(9); });
    // Caught on the context: the test reads only copies of what was thrown.
    const auto [code, what] = runOn(*client->getIOService(), [&] {
        try {
            client->openBroadcast(9);
        } catch (const boost::system::system_error& e) {
            return std::make_pair(e.code(), std::string(e.what()));
        }
        return std::make_pair(error_code(), std::string("a second opening must throw"));
    });
    EXPECT_EQ(code, error::already_open) << what;
    EXPECT_EQ(what.rfind("open", 0), 0u) << what;
    // The socket left after the failed second opening still has the broadcast option set.
    boost::asio::socket_base::broadcast enabled;
    runOn(*client->getIOService(), [&] { client->socket().get_option(enabled); });
    EXPECT_TRUE(enabled.value());
    client->postClose("done");
    // The empty task runs after the posted close, so the close has completed before the test ends.
    runOn(*client->getIOService(), [] {});
}

// An object that no shared_ptr owns cannot post an opening; std::bad_weak_ptr is what
// shared_from_this raises in that case.
TEST_F(AsyncConnectionUdpBroadcastClientTest, PostOpenBroadcastNeedsAnOwner) {
    quenmark::test::RunningPool pool;
    AsyncConnectionUdpBroadcastClient unowned(pool.next());
    EXPECT_THROW(unowned.postOpenBroadcast(9), std::bad_weak_ptr);
}

// After disconnectErrorSlots, emitting either connectedSignal or errorSignal on the context
// reaches no slot, so both kinds of slot are dropped.
TEST_F(AsyncConnectionUdpBroadcastClientTest, DisconnectErrorSlotsAlsoDropsConnectedSlots) {
    quenmark::test::RunningPool pool;
    const auto client = std::make_shared<AsyncConnectionUdpBroadcastClient>(pool.next());
    int calls = 0;
    client->connectedSignal.connect([&] { ++calls; });
    client->errorSignal.connect([&](const std::string&) { ++calls; });
    client->disconnectErrorSlots();
    runOn(*client->getIOService(), [&] {
        client->connectedSignal();
        client->errorSignal("x");
    });
    EXPECT_EQ(calls, 0);
}

}  // namespace
