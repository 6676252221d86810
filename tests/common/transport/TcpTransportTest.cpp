/*
 * Exercises TcpTransport over loopback sockets: transport numbering and log prefixes, the order of
 * the start callback and the connected signal, writing from an offset into WriteBuffers, each read
 * form, full and send-side shutdown, and a transport kept alive only by a pending read. connect
 * builds a transport on a pool context and connects its socket to the fixture's client socket,
 * which the test thread uses directly. Each operation runs on the transport's context through
 * runOn, and its handler fulfils a promise that the test thread waits on with waitFor.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <future>
#include <string>
#include <vector>

#include "common/connection/AuthInfo.hpp"
#include "common/transport/TcpTransport.hpp"
#include "common/transport/WriteBuffers.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/LoopbackFixture.hpp"
#include "tests/support/TestWait.hpp"

namespace {

using boost::system::error_code;
using quenmark::authentication::AuthInfo;
using quenmark::test::Listen;
using quenmark::test::readBytes;
using quenmark::test::readToEnd;
using quenmark::test::runOn;
using quenmark::test::waitFor;
using quenmark::test::writeBytes;
using quenmark::transport::IoHandler;
using quenmark::transport::TcpTransport;
using quenmark::utils::WriteBuffers;

/// A TcpTransport on a pool context whose socket is connected to a client on the test thread.
class TcpTransportTest : public quenmark::test::LoopbackFixture {
protected:
    std::shared_ptr<TcpTransport> connect(Listen where = Listen::V4) {
        // Each call replaces transport, so the previous one is released unless something else
        // still holds it.
        transport = std::make_shared<TcpTransport>(pool.next(), nullptr);
        connectClient(transport->socket(), where);
        return transport;
    }

    /// Issues the write on the transport's context and returns its outcome.
    std::pair<error_code, std::size_t> write(std::shared_ptr<WriteBuffers> buffers,
                                             std::promise<std::pair<error_code, std::size_t>>& done) {
        // The future is taken before the write is issued. The handler captures the caller's
        // promise by reference, so the caller keeps that promise alive.
        auto result = done.get_future();
        runOn(transport->getIOService(), [&] {
            transport->async_write(buffers, [&done](const error_code& ec, std::size_t n) { done.set_value({ec, n}); });
        });
        EXPECT_TRUE(waitFor(result));
        return result.get();
    }

    std::shared_ptr<TcpTransport> transport;
};

TEST_F(TcpTransportTest, NumbersTransportsAndTagsThoseWithoutAuthInfo) {
    const auto first = std::make_shared<TcpTransport>(pool.next(), nullptr);
    const auto second = std::make_shared<TcpTransport>(pool.next(), nullptr);
    const auto given = std::make_shared<AuthInfo>();
    given->setTag("mine");
    const auto third = std::make_shared<TcpTransport>(pool.next(), given);

    // The numbers are process-wide: earlier transports took the ones before.
    const unsigned number = first->getTransportId();
    EXPECT_EQ(first->getLogPrefix(), "[tid:" + std::to_string(number) + "]  ");
    EXPECT_EQ(second->getLogPrefix(), "[tid:" + std::to_string(number + 1) + "]  ");
    EXPECT_EQ(third->getTransportId(), number + 2);
    EXPECT_EQ(third->getAuthInfo(), given);
    // When AuthInfo is given, its tag replaces the id in the prefix.
    EXPECT_EQ(third->getLogPrefix(), "[mine]  ");

    third->setAuthInfo(nullptr);
    // Clearing the AuthInfo later leaves an empty prefix, not the id-based one that a transport
    // built without AuthInfo gets.
    EXPECT_EQ(third->getLogPrefix(), "");
}

TEST_F(TcpTransportTest, StartCallsBackBeforeSignallingConnected) {
    connect();
    std::vector<std::string> order;
    transport->connectedSignal.connect([&] { order.push_back("signal"); });
    runOn(transport->getIOService(), [&] {
        // The host name is ignored for plain TCP.
        transport->start(
            [&](bool ok, const error_code& ec) {
                EXPECT_TRUE(ok);
                EXPECT_FALSE(ec);
                order.push_back("callback");
            },
            "ignored.example");
        order.push_back("returned");
    });
    // start completes before it returns: the callback runs, then the signal, and only then does
    // start return.
    EXPECT_EQ(order, (std::vector<std::string>{"callback", "signal", "returned"}));
    EXPECT_TRUE(transport->isConnected());
    EXPECT_EQ(logs.count(log4cplus::TRACE_LOG_LEVEL, transport->getLogPrefix() + "Socket connected ..."), 1u)
        << logs.dump();
}

TEST_F(TcpTransportTest, StartWithoutCallbackStillSignals) {
    connect();
    int signals = 0;
    transport->connectedSignal.connect([&] { ++signals; });
    // A null callback is allowed, and the connected signal still fires.
    runOn(transport->getIOService(), [&] { transport->start(nullptr, ""); });
    EXPECT_EQ(signals, 1);
    EXPECT_TRUE(transport->isConnected());
}

TEST_F(TcpTransportTest, WritesTheBytesFromTheOffset) {
    const auto buffer = std::make_shared<std::vector<char>>(
        std::vector<char>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'});
    struct Row {
        const char* name;
        std::shared_ptr<WriteBuffers> buffers;
        std::string expected;
    };
    // "abc" from offset 1 sends "bc". For the vector, 10 is the end and 4 the offset, so it sends
    // positions 4 to 9, "efghij" (6 bytes), and 'k' and 'l' stay unsent. An empty string sends 0
    // bytes.
    const Row rows[] = {
        {"string abc offset 1", std::make_shared<WriteBuffers>(std::string("abc"), 1, IoHandler()), "bc"},
        {"buffer size 10 offset 4", std::make_shared<WriteBuffers>(buffer, 10, 4, IoHandler()), "efghij"},
        {"empty string", std::make_shared<WriteBuffers>(std::string(), 0, IoHandler()), ""},
    };
    for (const auto& listen : {Listen::V4, Listen::V6, Listen::DualStack}) {
        for (const auto& row : rows) {
            connect(listen);
            std::promise<std::pair<error_code, std::size_t>> done;
            const auto [ec, n] = write(row.buffers, done);
            EXPECT_FALSE(ec) << row.name;
            EXPECT_EQ(n, row.expected.size()) << row.name;
            runOn(transport->getIOService(), [&] { transport->shutdown(); });
            // The shutdown closes the stream, so readToEnd returns exactly the bytes written.
            EXPECT_EQ(readToEnd(clientIo, *client).first, row.expected) << row.name;
        }
    }
}

TEST_F(TcpTransportTest, BoundsPastTheDataSendNothingAndFailWithInvalidArgument) {
    connect();
    const auto four = std::make_shared<std::vector<char>>(4, 'z');
    // Offset 4 lies past the 3-byte string, and size 5 lies past the 4-byte vector. Each write
    // fails with invalid_argument after sending 0 bytes.
    for (const auto& buffers : {std::make_shared<WriteBuffers>(std::string("abc"), 4, IoHandler()),
                                std::make_shared<WriteBuffers>(four, 5, 0, IoHandler())}) {
        std::promise<std::pair<error_code, std::size_t>> done;
        const auto [ec, n] = write(buffers, done);
        EXPECT_EQ(ec, boost::asio::error::invalid_argument);
        EXPECT_EQ(n, 0u);
    }
    runOn(transport->getIOService(), [&] { transport->shutdown(); });
    // The peer receives nothing from either write.
    EXPECT_EQ(readToEnd(clientIo, *client).first, "");
}

TEST_F(TcpTransportTest, EveryReadFormDeliversTheBytesSent) {
    using Start = std::function<void(TcpTransport&, boost::asio::streambuf&, std::vector<char>&, IoHandler)>;
    struct Row {
        const char* name;
        Start start;
        std::size_t expectedSize;
        std::string expectedBytes;
    };
    // The peer sends "hello world\r\n\r\nrest". The delimiter read reports 15 bytes, the 11 of
    // "hello world" plus 4. The match condition stops after the first 'w' at index 6, giving 7. An
    // expectedSize of 0 marks the read_some rows, whose size depends on how the bytes arrive.
    const Row rows[] = {
        {"exactly n into a buffer",
         [](auto& t, auto&, auto& v, auto h) { t.async_read(boost::asio::buffer(v, 5), 5, h); }, 5, "hello"},
        {"exactly n into a streambuf", [](auto& t, auto& s, auto&, auto h) { t.async_read(s, 7, h); }, 7, "hello w"},
        {"some into a streambuf", [](auto& t, auto& s, auto&, auto h) { t.async_read_some(s, h); }, 0, ""},
        {"some into a buffer", [](auto& t, auto&, auto& v, auto h) { t.async_read_some(boost::asio::buffer(v), h); }, 0,
         ""},
        {"until a delimiter",
         [](auto& t, auto& s, auto&, auto h) { t.async_read_until(s, std::string("\r\n\r\n"), h); }, 15,
         "hello world\r\n\r\n"},
        {"until a match condition",
         [](auto& t, auto& s, auto&, auto h) {
             t.async_read_until(
                 s,
                 [](auto begin, auto end) {
                     for (auto it = begin; it != end; ++it) {
                         if (*it == 'w') {
                             // it + 1 makes the match include the 'w'.
                             return std::make_pair(it + 1, true);
                         }
                     }
                     return std::make_pair(end, false);
                 },
                 h);
         },
         7, "hello w"},
    };
    for (const auto& row : rows) {
        connect();
        boost::asio::streambuf input;
        std::vector<char> fixed(64);
        std::promise<std::pair<error_code, std::size_t>> done;
        auto result = done.get_future();
        runOn(transport->getIOService(), [&] {
            row.start(*transport, input, fixed, [&done](const error_code& ec, std::size_t n) {
                done.set_value({ec, n});
            });
        });
        ASSERT_FALSE(writeBytes(clientIo, *client, "hello world\r\n\r\nrest")) << row.name;
        ASSERT_TRUE(waitFor(result)) << row.name;
        const auto [ec, n] = result.get();
        EXPECT_FALSE(ec) << row.name;
        if (row.expectedSize == 0) {
            EXPECT_GE(n, 1u) << row.name;  // read_some: whatever arrived first
            continue;
        }
        EXPECT_EQ(n, row.expectedSize) << row.name;
        // Rows that read into the streambuf are taken from it, and the others from the fixed
        // vector. A read_until may leave more than n bytes in the streambuf, such as "rest", so
        // only the first n bytes are compared.
        const std::string got = input.size() != 0 ? std::string(boost::asio::buffers_begin(input.data()),
                                                                boost::asio::buffers_begin(input.data()) + n)
                                                  : std::string(fixed.data(), n);
        EXPECT_EQ(got, row.expectedBytes) << row.name;
    }
}

TEST_F(TcpTransportTest, ShutdownClosesTheSocketAndThePeerSeesTheEnd) {
    connect();
    runOn(transport->getIOService(), [&] { transport->start(nullptr, ""); });
    runOn(transport->getIOService(), [&] { transport->shutdown(); });
    EXPECT_FALSE(transport->isConnected());
    EXPECT_FALSE(runOn(transport->getIOService(), [&] { return transport->socket().is_open(); }));
    // After shutdown the peer reads until eof, which shows the socket was closed cleanly.
    EXPECT_EQ(readToEnd(clientIo, *client).second, boost::asio::error::eof);
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, "Got error"), 0u) << logs.dump();
}

// Only the sending side ends: the peer sees the end of the stream, and what it
// sends afterwards is still read.
TEST_F(TcpTransportTest, ShutdownSendEndsThePeersStreamAndKeepsReading) {
    connect();
    runOn(transport->getIOService(), [&] { transport->start(nullptr, ""); });
    std::promise<error_code> sendEnded;
    runOn(transport->getIOService(),
          [&] { transport->async_shutdownSend([&](const error_code& ec, std::size_t) { sendEnded.set_value(ec); }); });
    auto ended = sendEnded.get_future();
    ASSERT_TRUE(waitFor(ended));
    EXPECT_FALSE(ended.get());
    // The peer sees an empty stream ending in eof.
    EXPECT_EQ(readToEnd(clientIo, *client), std::make_pair(std::string(), error_code(boost::asio::error::eof)));

    ASSERT_FALSE(writeBytes(clientIo, *client, "abc"));
    client->shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    boost::asio::streambuf input;
    std::promise<std::pair<error_code, std::size_t>> read;
    runOn(transport->getIOService(), [&] {
        // The read asks for 4 bytes but the peer sends 3 and then ends its side, so the read
        // completes with eof and a count of 3.
        transport->async_read(input, 4, [&](const error_code& ec, std::size_t n) { read.set_value({ec, n}); });
    });
    auto result = read.get_future();
    ASSERT_TRUE(waitFor(result));
    // Three bytes, then the peer's end.
    EXPECT_EQ(result.get(), std::make_pair(error_code(boost::asio::error::eof), std::size_t{3}));
    EXPECT_EQ(std::string(boost::asio::buffers_begin(input.data()), boost::asio::buffers_end(input.data())), "abc");
}

TEST_F(TcpTransportTest, ShutdownOfANeverOpenedSocketLogsNothing) {
    // The socket was never connected or opened.
    const auto never = std::make_shared<TcpTransport>(pool.next(), nullptr);
    runOn(never->getIOService(), [&] { never->shutdown(); });
    EXPECT_FALSE(never->isConnected());
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

TEST_F(TcpTransportTest, ShutdownAfterThePeerLeftStillClosesTheSocket) {
    connect();
    runOn(transport->getIOService(), [&] { transport->start(nullptr, ""); });
    client->set_option(boost::asio::socket_base::linger(true, 0));
    // The peer's socket is already gone when shutdown runs; the transport still closes its own
    // socket.
    client->close();  // a reset
    runOn(transport->getIOService(), [&] { transport->shutdown(); });
    EXPECT_FALSE(transport->isConnected());
    EXPECT_FALSE(runOn(transport->getIOService(), [&] { return transport->socket().is_open(); }));
}

// The pending read keeps the transport alive after its last owner let go.
TEST_F(TcpTransportTest, PendingReadOutlivesTheOwnersReference) {
    connect();
    auto input = std::make_shared<boost::asio::streambuf>();
    std::promise<std::size_t> done;
    auto result = done.get_future();
    runOn(transport->getIOService(), [&] {
        // The handler holds the shared streambuf, so the buffer lives as long as the pending read.
        transport->async_read(*input, 3, [&done, input](const error_code&, std::size_t n) { done.set_value(n); });
    });
    std::weak_ptr<TcpTransport> watch = transport;
    transport.reset();
    // The pending read still holds the transport after the fixture's last reference is dropped.
    EXPECT_FALSE(watch.expired());
    ASSERT_FALSE(writeBytes(clientIo, *client, "abc"));
    ASSERT_TRUE(waitFor(result));
    EXPECT_EQ(result.get(), 3u);
    // Once the read's handler has run, nothing holds the transport, so it is destroyed.
    EXPECT_TRUE(quenmark::test::waitUntil([&] { return watch.expired(); }));
}

}  // namespace
