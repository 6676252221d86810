#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/connection/BodyBudget.hpp"
#include "common/connection/HttpConnection.hpp"
#include "common/http/HttpParser.hpp"
#include "common/http/HttpRequest.hpp"
#include "tests/common/connection/OnContext.hpp"
#include "tests/common/connection/UpgradeFixture.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Heap.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/MemoryTransport.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestWait.hpp"

namespace {

using boost::system::error_code;
using quenmark::test::clientFrame;
using quenmark::test::closedAtDeadline;
using quenmark::test::onContext;
using quenmark::test::serverFrame;
using quenmark::test::waitUntil;
using quenmark::test::Wire;
using quenmark::transport::HttpConnection;
namespace error = boost::asio::error;
namespace ip = boost::asio::ip;

// First bytes of client frames: FIN set or clear, and the opcode.
constexpr std::uint8_t kText = 0x81;
constexpr std::uint8_t kBinary = 0x82;
constexpr std::uint8_t kClose = 0x88;
constexpr std::uint8_t kPing = 0x89;
constexpr std::uint8_t kPong = 0x8a;
constexpr std::uint8_t kTextStart = 0x01;
constexpr std::uint8_t kBinaryStart = 0x02;
constexpr std::uint8_t kContinuation = 0x00;
constexpr std::uint8_t kLastContinuation = 0x80;

// What the connection sends when it closes on its own: close, status 1000.
const std::string kCloseNormal = "\x88\x02\x03\xe8";

std::string binaryEcho(const std::string& payload) { return serverFrame(0x2, payload); }

class HttpConnectionWebSocketTest : public quenmark::test::UpgradeFixture, public ::testing::WithParamInterface<Wire> {
protected:
    void SetUp() override {
        UpgradeFixture::SetUp();
        wire = GetParam();
    }
};

INSTANTIATE_TEST_SUITE_P(Wires, HttpConnectionWebSocketTest, ::testing::Values(Wire::Tcp, Wire::Tls),
                         quenmark::test::wireName);

// The handshake

TEST(HttpConnectionWebSocketUpgradeTest, RecognisesOnlyAnExactVersion13Upgrade) {
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const struct {
        const char* name;
        std::string headers;
        bool upgrade;
    } rows[] = {
        {"complete", "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key + "Sec-WebSocket-Version: 13\r\n", true},
        {"version among others",
         "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key + "Sec-WebSocket-Version: 8,13\r\n", true},
        {"version 8", "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key + "Sec-WebSocket-Version: 8\r\n", false},
        {"no key", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n", false},
        {"upgrade in another case",
         "Upgrade: WebSocket\r\nConnection: Upgrade\r\n" + key + "Sec-WebSocket-Version: 13\r\n", false},
        {"connection in another case",
         "Upgrade: websocket\r\nConnection: upgrade\r\n" + key + "Sec-WebSocket-Version: 13\r\n", false},
        {"no upgrade", "Connection: Upgrade\r\n" + key + "Sec-WebSocket-Version: 13\r\n", false},
    };
    for (const auto& row : rows) {
        quenmark::http::HttpRequest request(nullptr);
        std::istringstream text("GET /ws HTTP/1.1\r\n" + row.headers + "\r\n");
        quenmark::http::HttpParser::parseRequestHeaders(request, text);
        EXPECT_EQ(HttpConnection::isWebsocketUpgrade(request), row.upgrade) << row.name;
    }
}

TEST_P(HttpConnectionWebSocketTest, AnswersTheUpgradeWith101AndTheAcceptKey) {
    // openWebSocket checks the exact answer to the RFC's sample key.
    const auto connection = openWebSocket();
    EXPECT_EQ(logs.count(log4cplus::DEBUG_LOG_LEVEL, "]  Switching connection to 'websocket' transfer."), 1u)
        << logs.dump();
    send(clientFrame(kText, "first frame"));
    ASSERT_TRUE(waitUntil([&] { return processor->callCount() == 1; }));
    EXPECT_EQ(processor->calls()[0].read, "first frame");
}

// Frame writers

TEST(HttpConnectionWebSocketWriterTest, WritesEveryLengthInItsShortestForm) {
    const struct {
        std::uint64_t length;
        std::string lengthBytes;
    } rows[] = {
        {125, "\x7d"},
        {126, std::string("\x7e\x00\x7e", 3)},
        {65535, "\x7e\xff\xff"},
        {65536, std::string("\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 9)},
    };
    for (const auto& row : rows) {
        std::ostringstream binary;
        HttpConnection::writeWebSocketBinaryFrameHeader(binary, row.length);
        EXPECT_EQ(binary.str(), "\x82" + row.lengthBytes) << row.length;

        // The payload writers take exactly length bytes of their stream, unchanged.
        const std::string payload(row.length, 'p');
        std::istringstream pongSource(payload + "rest");
        std::ostringstream pong;
        HttpConnection::writeWebSocketPongFrame(pongSource, row.length, pong);
        EXPECT_TRUE(pong.str() == "\x8a" + row.lengthBytes + payload) << row.length;
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pongSource), {}), "rest") << row.length;
        std::istringstream closeSource(payload);
        std::ostringstream close;
        HttpConnection::writeWebSocketCloseFrameWithPayload(closeSource, row.length, close);
        EXPECT_TRUE(close.str() == "\x88" + row.lengthBytes + payload) << row.length;
    }
}

TEST(HttpConnectionWebSocketWriterTest, WritesCloseFramesAndFailsOnAShortPayload) {
    std::ostringstream normal;
    HttpConnection::writeWebSocketCloseFrame(normal, 1000);
    EXPECT_EQ(normal.str(), kCloseNormal);
    std::ostringstream goingAway;
    HttpConnection::writeWebSocketCloseFrame(goingAway, 1001);
    EXPECT_EQ(goingAway.str(), "\x88\x02\x03\xe9");

    std::istringstream shortPayload("abc");
    shortPayload.exceptions(std::ios_base::failbit);
    std::ostringstream pong;
    EXPECT_THROW(HttpConnection::writeWebSocketPongFrame(shortPayload, 4, pong), std::ios_base::failure);
}

// Reading frames

TEST_P(HttpConnectionWebSocketTest, AMaskedFrameArrivingByteByByteReachesTheCallbackOnce) {
    const auto connection = openWebSocket();
    sendByteByByte(clientFrame(kText, "Hello, one byte at a time"));
    ASSERT_TRUE(waitUntil([&] { return processor->callCount() == 1; }));
    send(clientFrame(kText, "next"));
    ASSERT_TRUE(waitUntil([&] { return processor->callCount() == 2; }));
    const auto calls = processor->calls();
    EXPECT_EQ(calls[0].length, 25u);
    EXPECT_EQ(calls[0].read, "Hello, one byte at a time");
    EXPECT_EQ(calls[1].read, "next");
}

// Every length form, masked or not, in one segment; 70000 bytes span several demasking blocks.
TEST_P(HttpConnectionWebSocketTest, HandlesEveryFrameOfOneSegmentInOrder) {
    const auto connection = openWebSocket();
    processor->echo = true;
    const struct {
        std::size_t size;
        bool masked;
    } rows[] = {{0, true}, {125, true}, {126, false}, {65535, true}, {65536, true}, {70000, false}, {3, true}};
    std::string frames;
    std::string expected;
    for (const auto& row : rows) {
        std::string payload(row.size, '\0');
        for (std::size_t i = 0; i < row.size; ++i) {
            payload[i] = static_cast<char>(i * 31 + row.size);
        }
        frames += clientFrame(kBinary, payload, row.masked);
        expected += binaryEcho(payload);
    }
    send(frames);
    EXPECT_EQ(receive(expected.size()), expected);
    const auto calls = processor->calls();
    ASSERT_EQ(calls.size(), std::size(rows));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].length, rows[i].size) << i;
    }
}

TEST_P(HttpConnectionWebSocketTest, SkipsThePartOfAPayloadTheCallbackLeftUnread) {
    const auto connection = openWebSocket();
    processor->echo = true;
    processor->reader = [](std::istream& data, std::size_t, std::string& read) {
        read.resize(3);
        data.read(read.data(), 3);
        return true;
    };
    send(clientFrame(kText, "abcdefghij") + clientFrame(kText, "klmnop"));
    EXPECT_EQ(receive(2 * binaryEcho("abc").size()), binaryEcho("abc") + binaryEcho("klm"));
    const auto calls = processor->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].length, 10u);
    EXPECT_EQ(calls[1].length, 6u);
}

TEST_P(HttpConnectionWebSocketTest, AnswersAPingWithItsPayloadAndIgnoresAPong) {
    const auto connection = openWebSocket();
    processor->echo = true;
    const std::string pingPayload = "a b\nc \r\n\x00 d";
    send(clientFrame(kPing, pingPayload) + clientFrame(kPong, "pong payload") + clientFrame(kText, "after"));
    const std::string expected = serverFrame(0xa, pingPayload) + binaryEcho("after");
    EXPECT_EQ(receive(expected.size()), expected);
    EXPECT_EQ(processor->callCount(), 1u);
}

// Fragments go to the callback one by one; a ping between them is answered in order.
TEST_P(HttpConnectionWebSocketTest, HandsEveryFragmentToTheCallback) {
    const auto connection = openWebSocket();
    processor->echo = true;
    send(clientFrame(kTextStart, "one ") + clientFrame(kPing, "p") + clientFrame(kContinuation, "two ") +
         clientFrame(kLastContinuation, "three") + clientFrame(kBinaryStart, "new message"));
    const std::string expected = binaryEcho("one ") + serverFrame(0xa, "p") + binaryEcho("two ") + binaryEcho("three") +
                                 binaryEcho("new message");
    EXPECT_EQ(receive(expected.size()), expected);
    EXPECT_EQ(processor->callCount(), 4u);
}

// A recursive reader would need a stack frame per frame of one read.
TEST_P(HttpConnectionWebSocketTest, HandlesTensOfThousandsOfFramesOfOneRead) {
    const auto connection = openWebSocket();
    constexpr std::size_t frames = 30000;
    std::string data;
    for (std::size_t i = 0; i < frames; ++i) {
        data += clientFrame(kBinary, "", false);
    }
    send(data);
    EXPECT_TRUE(waitUntil([&] { return processor->callCount() == frames; })) << processor->callCount();
}

// The connection then waits for nothing: no deadline of HTTP mode is left to hold it once it is let go.
TEST_P(HttpConnectionWebSocketTest, ACallbackThatSaysStopEndsReading) {
    deadlines.handshake = std::chrono::minutes(1);
    deadlines.request = std::chrono::minutes(1);
    auto connection = openWebSocket();
    processor->reader = [](std::istream&, std::size_t, std::string&) { return false; };
    send(clientFrame(kText, "last"));
    ASSERT_TRUE(waitUntil([&] { return processor->callCount() == 1; }));
    // Had a read started, it would be pending now.
    EXPECT_FALSE(onContext(connection, [&] { return connection->isReadPending(); }));
    EXPECT_TRUE(connection->isTransportConnected());

    const std::weak_ptr<HttpConnection> watch = connection;
    connection.reset();
    transport.reset();
    EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
}

// Closing

TEST_P(HttpConnectionWebSocketTest, EchoesThePeersCloseAndHandlesNothingAfterIt) {
    const auto connection = openWebSocket();
    const std::string status1001 = std::string("\x03\xe9", 2) + "going away";
    // The ping after the close must not be answered: nothing follows the close frame.
    send(clientFrame(kClose, status1001) + clientFrame(kPing, "late") + clientFrame(kText, "late"));
    const auto [reply, end] = receiveToEnd();
    EXPECT_EQ(reply, serverFrame(0x8, status1001));
    EXPECT_EQ(end, error::eof) << end.message();
    ASSERT_TRUE(waitUntil([&] { return !connection->isTransportConnected(); }));
    EXPECT_EQ(connection->getCloseReason(), "");
    EXPECT_EQ(processor->callCount(), 0u);
}

TEST_P(HttpConnectionWebSocketTest, ClosingOnItsOwnSendsStatus1000First) {
    const auto connection = openWebSocket();
    connection->postCloseGracefully("test over");
    const auto [reply, end] = receiveToEnd();
    EXPECT_EQ(reply, kCloseNormal);
    EXPECT_TRUE(waitUntil([&] { return connection->getCloseReason() == "test over"; }));
}

// Every protocol error ends in the connection's own close frame, then the close.
TEST_P(HttpConnectionWebSocketTest, ProtocolErrorsEndInACloseFrameWithStatus1000) {
    const std::string length64TopBit = std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10);
    const struct {
        const char* name;
        quenmark::test::UpgradeLimits limits;
        quenmark::test::DataReader reader;
        std::string frames;
        const char* log;
        const char* reason;
    } rows[] = {
        {"unknown opcode",
         {},
         quenmark::test::readAll,
         clientFrame(0x83, "x"),
         "]  Websocket: unknown opcode '3' received! Closing connection!",
         "Websocket unknown opcode"},
        {"second opening fragment",
         {},
         quenmark::test::readAll,
         clientFrame(kTextStart, "a") + clientFrame(kBinaryStart, "b"),
         "]  Websocket: received an opening fragment but a fragmented message was already in flight! Opcode "
         "received was '2' while fragmented opcode was '1' Closing connection!",
         "Websocket error"},
        {"payload over the limit",
         {true, 1024, 1024},
         quenmark::test::readAll,
         clientFrame(kBinary, std::string(1025, 'x')).substr(0, 8),
         "]  Websocket: announced payload length 1025 exceeds the limit of 1024! Closing connection!",
         "Websocket payload too long"},
        {"64-bit length with its top bit set",
         {false, 1024, 1024},
         quenmark::test::readAll,
         length64TopBit,
         "]  Websocket: announced payload length 9223372036854775808 exceeds the limit of 2147483647! Closing "
         "connection!",
         "Websocket payload too long"},
        {"callback throws",
         {},
         [](std::istream&, std::size_t, std::string&) -> bool { throw std::runtime_error("callback failed"); },
         clientFrame(kText, "x"),
         "]  Caught exception while processing websocket transfer. Shutting down! Error was: 'callback failed'",
         "callback failed"},
        {"callback throws something else",
         {},
         [](std::istream&, std::size_t, std::string&) -> bool { throw 42; },
         clientFrame(kText, "x"),
         "]  Caught exception while processing websocket transfer. Shutting down!",
         "unknown exception"},
        {"callback reads past the payload",
         {},
         [](std::istream& data, std::size_t, std::string&) {
             int number = 0;
             data >> number >> number;
             return true;
         },
         clientFrame(kText, "12"),
         "]  Caught exception while processing websocket transfer. Shutting down! Error was: '",
         nullptr},
    };
    for (const auto& row : rows) {
        logs.clear();
        processor->reader = row.reader;
        const auto connection = openWebSocket(row.limits);
        send(row.frames);
        const auto [reply, end] = receiveToEnd();
        EXPECT_EQ(reply, kCloseNormal) << row.name;
        EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, row.log), 1u) << row.name << "\n" << logs.dump();
        EXPECT_TRUE(waitUntil([&] { return !connection->isTransportConnected(); })) << row.name;
        if (row.reason != nullptr) {
            EXPECT_EQ(connection->getCloseReason(), row.reason) << row.name;
        }
    }
}

TEST_P(HttpConnectionWebSocketTest, AClosedConnectionIsDestroyed) {
    std::weak_ptr<HttpConnection> watch = openWebSocket();
    send(clientFrame(kClose, "\x03\xe8"));
    receiveToEnd();
    transport.reset();
    EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
}

// Bounded memory

// A peer that never reads cannot make the connection queue without bound
// what it answers, pongs or what the data callback writes: reading stops
// until the queue has gone out, and then everything arrives in order.
class HttpConnectionWebSocketTcpTest : public quenmark::test::UpgradeFixture {};

TEST_F(HttpConnectionWebSocketTcpTest, StopsReadingWhileWhatItWritesIsNotRead) {
    const std::string payload(60000, 'p');
    constexpr int frames = 70;  // 4 MiB, far more than the queue bound and every buffer on the way
    const struct {
        const char* name;
        std::uint8_t first;
        bool echo;
        std::string answer;
    } rows[] = {
        {"pongs", kPing, false, serverFrame(0xa, payload)},
        {"echoed frames", kBinary, true, binaryEcho(payload)},
    };
    for (const auto& row : rows) {
        processor->echo = row.echo;
        const auto connection = openWebSocket({}, [&] { shrinkSocketBuffers(); });
        std::string data;
        for (int i = 0; i < frames; ++i) {
            data += clientFrame(row.first, payload);
        }
        const auto seen = sendWithoutReading(connection, data, row.answer.size() * frames);
        EXPECT_TRUE(seen.paused) << row.name;
        ASSERT_EQ(seen.received.size(), row.answer.size() * frames) << row.name;
        for (int i = 0; i < frames; ++i) {
            EXPECT_TRUE(seen.received.compare(i * row.answer.size(), row.answer.size(), row.answer) == 0)
                << row.name << ", " << i;
        }
        EXPECT_TRUE(seen.sentAll) << row.name;
    }
}

// A peer that does not read what it is sent cannot keep a connection open:
// while reading is paused for the queue, and while a close frame or the echo
// of the peer's close waits behind writes, the deadline for the next write
// runs, and the connection closes when it runs out, saying which wait it was.
TEST_F(HttpConnectionWebSocketTcpTest, APeerThatDoesNotReadIsClosedAtTheDrainDeadline) {
    deadlines.drain = std::chrono::milliseconds(600);
    processor->echo = true;
    std::string unread;  // echoed, more than the socket buffers hold and less than the queue bound
    for (int i = 0; i < 4; ++i) {
        unread += clientFrame(kBinary, std::string(50000, 'u'));
    }
    std::string pastTheBound;
    for (int i = 0; i < 70; ++i) {
        pastTheBound += clientFrame(kBinary, std::string(60000, 'b'));
    }
    const std::string paused = "waiting for the client to read";
    const std::string ending = "writing the last responses";
    const struct {
        const char* name;
        quenmark::test::ConnectionStep act;
        const std::string& deadline;
    } rows[] = {
        {"reading paused", stopReadingWith(pastTheBound), paused},
        {"closing on its own",
         [&](const std::shared_ptr<HttpConnection>& connection) {
             const std::size_t before = processor->callCount();
             send(unread);
             ASSERT_TRUE(waitUntil([&] { return processor->callCount() == before + 4; }));
             connection->postCloseGracefully("test over");
         },
         ending},
        {"the peer's close", [&](const std::shared_ptr<HttpConnection>&) { send(unread + clientFrame(kClose, "")); },
         ending},
    };
    for (const auto& row : rows) {
        logs.clear();
        const auto connection = openWebSocket({}, [&] { shrinkSocketBuffers(); });
        row.act(connection);
        EXPECT_TRUE(closedAtDeadline(*connection, row.deadline)) << row.name << ": " << connection->getCloseReason();
        EXPECT_EQ(logs.count(log4cplus::DEBUG_LOG_LEVEL, "Deadline ran out: " + row.deadline + " (600 ms)"), 1u)
            << row.name << "\n"
            << logs.dump();
    }
}

// One read of 64 KiB can hold some 11,000 small frames or chunks, each of
// which may be answered: to a peer that never reads, every answer is queued.
// Handled one by one against the queue bound, they make the connection keep
// about the bound, not 1.7 MB. Once writes complete, those still buffered are
// handled before anything more is read: here the end of the stream, which
// would otherwise close the connection before they are. Frames buffered
// when a callback says stop are handled all the same, and then nothing more
// is read.
TEST(HttpConnectionUpgradedBoundTest, EachFrameOrChunkIsHandledWithinTheQueueBound) {
    // A first payload of 65,000 bytes grows the input buffer, so that later reads take 64 KiB at once.
    const std::string big(65000, 'b');
    const quenmark::test::DataReader stopAtAnEmptyFrame = [](std::istream& data, std::size_t length,
                                                             std::string& read) {
        return quenmark::test::readAll(data, length, read) && length > 0;
    };
    const struct {
        const char* name;
        const std::string& upgrade;
        const std::string& answer;
        quenmark::test::DataReader reader;
        bool echo;
        std::string first;  // read on its own; its echo comes first
        std::string lead;   // the start of the next read
        std::string small;  // one frame or chunk, repeated to fill the rest of it
        std::string smallAnswer;
        std::string end;  // what the connection writes once the stream has ended
        const char* closeReason;
    } rows[] = {
        {"pings", quenmark::test::kWebSocketUpgrade, quenmark::test::kWebSocketAnswer, quenmark::test::readAll, false,
         clientFrame(kBinary, big), "", clientFrame(kPing, ""), serverFrame(0xa, ""), kCloseNormal, "End of file"},
        {"echoed empty frames", quenmark::test::kWebSocketUpgrade, quenmark::test::kWebSocketAnswer,
         quenmark::test::readAll, true, clientFrame(kBinary, big), "", clientFrame(kBinary, ""), binaryEcho(""),
         kCloseNormal, "End of file"},
        {"echoed empty frames that each say stop", quenmark::test::kWebSocketUpgrade, quenmark::test::kWebSocketAnswer,
         stopAtAnEmptyFrame, true, clientFrame(kBinary, big), "", clientFrame(kBinary, ""), binaryEcho(""), "", ""},
        {"echoed one-byte chunks", quenmark::test::kChunkedUpgrade, quenmark::test::kChunkedAnswer,
         quenmark::test::readAll, true, "fde8\r\n" + big + "\r\n", "", "1\r\nx\r\n", binaryEcho("x"), "",
         "End of file"},
    };
    constexpr std::size_t readSize = 64 * 1024;
    for (const auto& row : rows) {
        std::string stream = row.upgrade + row.first + row.lead;
        std::string expected = row.answer + (row.echo ? binaryEcho(big) : "");
        for (std::size_t i = 0; i < (readSize - row.lead.size()) / row.small.size(); ++i) {
            stream += row.small;
            expected += row.smallAnswer;
        }
        expected += row.end;
        boost::asio::io_context io;
        const auto transport = std::make_shared<quenmark::test::MemoryTransport>(
            io, stream, std::vector<std::size_t>{row.upgrade.size(), row.first.size(), readSize});
        transport->holdWrites = true;  // a peer that does not read
        const auto processor = std::make_shared<quenmark::test::UpgradeProcessor>();
        processor->reader = row.reader;
        processor->echo = row.echo;
        const auto connection =
            std::make_shared<quenmark::test::PlainHttpConnection>(transport, true, 1024, 1024 * 1024, processor);
        connection->init();
        connection->postStartTransport({});
        io.poll();  // not run: the drain deadline waits while reading is paused
        // The bound and what one frame or chunk adds to it.
        EXPECT_LE(connection->queuedBytes(), HttpConnection::kMaxQueuedResponseBytes + 1024) << row.name;

        // The peer reads: one write after the other completes.
        for (std::size_t done = 0; done < transport->writes.size(); ++done) {
            boost::asio::post(io, [&] { transport->completeWrite({}); });
            io.restart();
            io.poll();
        }
        EXPECT_EQ(transport->written.size(), expected.size()) << row.name;
        EXPECT_TRUE(transport->written == expected) << row.name;
        EXPECT_EQ(connection->getCloseReason(), row.closeReason) << row.name;
    }
}

// A chunk or a WebSocket payload is held whole before it is handed on:
// what has arrived of it takes from the budget that request bodies share,
// until it has been handed on or its connection closes. One that finds no
// room left ends its connection as one over its limit would.
class HttpConnectionUpgradedBudgetTest : public quenmark::test::UpgradeFixture {};

TEST_F(HttpConnectionUpgradedBudgetTest, WhatArrivesOfAChunkOrPayloadTakesFromTheBodyBudget) {
    constexpr std::size_t room = 100000;
    constexpr std::size_t length = 80000;
    const std::string payload(length, 'p');
    const struct {
        const char* name;
        bool webSocket;
        std::function<std::string(const std::string&)> unit;  // a chunk or frame carrying its argument
        std::size_t trailer;                                  // what follows the data in it
        std::string refusedEnd;                               // what the refused client gets before the end
        const char* warning;
    } rows[] = {
        {"chunked", false,
         [](const std::string& data) {
             std::ostringstream line;
             line << std::hex << data.size() << "\r\n";
             return line.str() + data + "\r\n";
         },
         2, "",
         "]  Body memory budget exhausted! A chunk of 80000 bytes would take the bodies of all connections past "
         "100000 bytes."},
        {"WebSocket", true, [](const std::string& data) { return clientFrame(kBinary, data, false); }, 0, kCloseNormal,
         "]  Body memory budget exhausted! A WebSocket payload of 80000 bytes would take the bodies of all "
         "connections past 100000 bytes."},
    };
    for (const auto& row : rows) {
        logs.clear();
        budget = std::make_shared<quenmark::transport::BodyBudget>(room);
        processor = std::make_shared<quenmark::test::UpgradeProcessor>();
        const std::string unit = row.unit(payload);
        // The chunk or frame up to the first n bytes of its data.
        const auto firstPart = [&](std::size_t n) { return unit.substr(0, unit.size() - length - row.trailer + n); };
        const auto open = [&] { return row.webSocket ? openWebSocket() : openChunked(); };

        const auto holding = open();
        send(firstPart(60000));
        ASSERT_TRUE(waitUntil([&] { return budget->inUse() == 60000; })) << row.name << ": " << budget->inUse();
        const auto holder = std::move(client);

        // One byte more than the room left, so that the connection has read all it was sent when it closes.
        const auto refused = open();
        send(firstPart(room - 60000 + 1));
        const auto [reply, end] = receiveToEnd();
        EXPECT_EQ(reply, row.refusedEnd) << row.name;
        EXPECT_EQ(end, boost::asio::error::eof) << row.name << ": " << end.message();
        EXPECT_TRUE(waitUntil([&] { return refused->getCloseReason() == "Body memory budget exhausted!"; }))
            << row.name << ": " << refused->getCloseReason();
        EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, row.warning), 1u) << row.name << "\n" << logs.dump();
        EXPECT_TRUE(waitUntil([&] { return budget->inUse() == 60000; })) << row.name << ": " << budget->inUse();

        // Handed on whole, the first one gives its part back.
        ASSERT_FALSE(quenmark::test::writeBytes(clientIo, *holder, unit.substr(firstPart(60000).size())));
        ASSERT_TRUE(waitUntil([&] { return processor->callCount() == 1; })) << row.name;
        EXPECT_EQ(processor->calls()[0].length, length) << row.name;
        EXPECT_TRUE(processor->calls()[0].read == payload) << row.name;
        EXPECT_TRUE(waitUntil([&] { return budget->inUse() == 0; })) << row.name << ": " << budget->inUse();

        // Its client leaves in the middle of the next one.
        ASSERT_FALSE(quenmark::test::writeBytes(clientIo, *holder, firstPart(30000)));
        ASSERT_TRUE(waitUntil([&] { return budget->inUse() == 30000; })) << row.name << ": " << budget->inUse();
        holder->close();
        EXPECT_TRUE(waitUntil([&] { return budget->inUse() == 0; })) << row.name << ": " << budget->inUse();
        EXPECT_TRUE(waitUntil([&] { return !holding->isTransportConnected(); })) << row.name;
    }
}

/// A stream of chunks or WebSocket frames, as a row of a table.
struct UnitStream {
    const char* name;
    const std::string& upgrade;
    std::function<std::string(const std::string&)> unit;  // a chunk or masked frame carrying its argument
};

/// In a child process of its own: runs a connection over a MemoryTransport through a small unit, a large one
/// and two small ones behind it, the first whole and the start of the second in the read that ends the large
/// one. Exits 0 when the callback gets every payload as sent and the heap held once the large unit has been
/// handed on has grown by no more than limit since the first unit; writes the figures either way.
[[noreturn]] void measureAfterLargeUnit(const UnitStream& row, std::size_t limit) {
    constexpr std::size_t largeLength = 2 * 1024 * 1024;
    // The read that ends the large unit takes its last largeTail bytes, the next unit and the first nextHead
    // bytes of the one after it.
    constexpr std::size_t largeTail = 1000;
    constexpr std::size_t nextHead = 1000;
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
    std::string large(largeLength, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>('a' + i % 23);  // a shift or a wrong mask shows at any offset
    }
    const std::vector<std::string> payloads = {"first", large, "whole behind it", std::string(3000, 'n')};
    std::vector<std::string> units;
    for (const auto& payload : payloads) {
        units.push_back(row.unit(payload));
    }
    const std::vector<std::size_t> pieces = {row.upgrade.size(), units[0].size(), units[1].size() - largeTail,
                                             largeTail + units[2].size() + nextHead, units[3].size() - nextHead};
    boost::asio::io_context io;
    const auto transport = std::make_shared<quenmark::test::MemoryTransport>(
        io, row.upgrade + units[0] + units[1] + units[2] + units[3], pieces);
    const auto processor = std::make_shared<quenmark::test::UpgradeProcessor>();
    std::vector<std::size_t> heapAtCall;
    heapAtCall.reserve(payloads.size() + 1);
    processor->reader = [&](std::istream& data, std::size_t length, std::string& read) {
        heapAtCall.push_back(quenmark::test::heapInUse());
        std::string all(length, '\0');
        data.read(all.data(), static_cast<std::streamsize>(length));
        read = length < large.size() ? all : all == large ? "the large payload" : "the large payload, changed";
        return true;
    };
    const auto connection =
        std::make_shared<quenmark::test::PlainHttpConnection>(transport, true, 1024, 2 * largeLength, processor);
    connection->init();
    connection->postStartTransport({});
    io.run();

    const auto calls = processor->calls();
    bool asSent = calls.size() == payloads.size();
    for (std::size_t i = 0; asSent && i < calls.size(); ++i) {
        asSent = calls[i].read == (i == 1 ? "the large payload" : payloads[i]);
    }
    const bool measured = heapAtCall.size() == payloads.size() && heapAtCall.back() >= heapAtCall.front();
    const std::size_t held = measured ? heapAtCall.back() - heapAtCall.front() : 0;
    std::fprintf(stderr, "%zu calls, payloads as sent %d, heap held %zu bytes more after the large unit\n",
                 calls.size(), asSent, held);
    std::fflush(stderr);
    std::_Exit(asSent && measured && held <= limit ? 0 : 1);
}

// A chunk or WebSocket payload is buffered whole, and Asio's stream buffer
// never gives storage back: once the unit has been handed on, the storage it
// grew to must go, or peers that each send one large unit and then idle pin
// it for good, outside the body budget. What arrived right behind the unit
// still comes out as sent.
TEST(HttpConnectionUpgradedHeapDeathTest, ALargeChunkOrFrameLeavesLittleHeldOnceHandedOn) {
    const UnitStream rows[] = {
        {"chunked", quenmark::test::kChunkedUpgrade,
         [](const std::string& data) {
             std::ostringstream line;
             line << std::hex << data.size() << "\r\n";
             return line.str() + data + "\r\n";
         }},
        {"WebSocket", quenmark::test::kWebSocketUpgrade,
         [](const std::string& data) { return clientFrame(kBinary, data); }},
    };
    for (const auto& row : rows) {
        EXPECT_EXIT(measureAfterLargeUnit(row, HttpConnection::kMaxKeptInputBytes), ::testing::ExitedWithCode(0),
                    "heap held")
            << row.name;
    }
}

// A peer that reads slowly but steadily is never taken for one that reads
// nothing: while reading is paused for what the callback wrote, and while the
// connection's own close frame waits behind it, every write that goes out
// restarts the deadline, so the peer gets everything however many deadlines
// it takes.
TEST_F(HttpConnectionWebSocketTcpTest, APeerThatReadsSteadilyOutlivesTheDrainDeadline) {
    deadlines.drain = std::chrono::milliseconds(400);
    processor->echo = true;
    processor->echoFrameSize = 16 * 1024;
    const std::string payload(1024 * 1024, 'e');  // four times the queue bound, echoed as 64 writes
    std::string echo;
    for (std::size_t at = 0; at < payload.size(); at += processor->echoFrameSize) {
        echo += binaryEcho(payload.substr(at, processor->echoFrameSize));
    }
    const struct {
        const char* name;
        bool closes;
    } rows[] = {
        {"reading paused", false},
        {"closing on its own", true},
    };
    for (const auto& row : rows) {
        const auto connection = openWebSocket({}, [&] { shrinkSocketBuffers(); });
        const std::size_t before = processor->callCount();
        send(clientFrame(kBinary, payload));
        ASSERT_TRUE(waitUntil([&] { return processor->callCount() == before + 1; })) << row.name;
        if (row.closes) {
            connection->postCloseGracefully("test over");
        }
        const std::string expected = row.closes ? echo + kCloseNormal : echo;

        // 32 KiB every 50 ms: the whole of it takes about four deadlines.
        const auto seen =
            quenmark::test::readPaced(clientIo, *client, expected.size(), 32 * 1024, std::chrono::milliseconds(50));
        ASSERT_EQ(seen.data.size(), expected.size()) << row.name << ": " << connection->getCloseReason();
        EXPECT_TRUE(seen.data == expected) << row.name;
        if (row.closes) {
            EXPECT_TRUE(waitUntil([&] { return connection->getCloseReason() == "test over"; }))
                << row.name << ": " << connection->getCloseReason();
        } else {
            EXPECT_TRUE(connection->getCloseReason().empty()) << row.name << ": " << connection->getCloseReason();
            send(clientFrame(kBinary, "more"));
            EXPECT_EQ(receive(binaryEcho("more").size()), binaryEcho("more")) << row.name;
        }
    }
}

// Split at every position

/// What a connection over a MemoryTransport wrote for an upgrade request and then frames, read in pieces of
/// the given sizes.
std::string writtenFor(const std::string& frames, std::vector<std::size_t> pieces) {
    boost::asio::io_context io;
    pieces.insert(pieces.begin(), quenmark::test::kWebSocketUpgrade.size());
    const auto transport =
        std::make_shared<quenmark::test::MemoryTransport>(io, quenmark::test::kWebSocketUpgrade + frames, pieces);
    const auto processor = std::make_shared<quenmark::test::UpgradeProcessor>();
    processor->echo = true;
    const auto connection =
        std::make_shared<quenmark::test::PlainHttpConnection>(transport, true, 1024, 1024, processor);
    connection->init();
    connection->postStartTransport({});
    io.run();
    return transport->written;
}

// The frame reader keeps its state between reads: wherever the reads split
// the stream, the same frames come out.
TEST(HttpConnectionWebSocketSplitTest, TheSameFramesComeOutWhereverTheReadsSplitTheStream) {
    const std::string frames = clientFrame(kTextStart, "fragmented ") + clientFrame(kPing, "ping") +
                               clientFrame(kLastContinuation, std::string(300, 'c'), false) + clientFrame(kPong, "") +
                               clientFrame(kBinary, "last");
    // The end of the stream closes the connection, which sends its close frame.
    const std::string expected = quenmark::test::kWebSocketAnswer + binaryEcho("fragmented ") +
                                 serverFrame(0xa, "ping") + binaryEcho(std::string(300, 'c')) + binaryEcho("last") +
                                 kCloseNormal;
    for (std::size_t at = 1; at < frames.size(); ++at) {
        EXPECT_EQ(writtenFor(frames, {at, frames.size()}), expected) << "split at " << at;
    }
    EXPECT_EQ(writtenFor(frames, {1}), expected) << "one byte per read";
    EXPECT_EQ(writtenFor(frames, {frames.size()}), expected) << "all in one read";
}

// An independent client

// The system's interpreter first: it starts at once, where a version manager's wrapper on PATH can take seconds.
std::optional<std::string> findPython() {
    const std::string name = "python3";
    const char* const path = std::getenv("PATH");
    std::istringstream folders(std::string("/usr/bin:") + (path == nullptr ? "" : path));
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// A WebSocket client written from RFC 6455 with Python's standard library.
constexpr char kPythonClient[] = R"(
import base64, hashlib, os, socket, struct, sys

def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            sys.exit("connection ended early")
        data += chunk
    return data

def send_frame(s, opcode, payload):
    key = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    s.sendall(head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload)))

def recv_frame(s):
    first, second = recv_exact(s, 2)
    if second & 0x80:
        sys.exit("a server frame is masked")
    n = second & 0x7F
    if n == 126:
        n = struct.unpack("!H", recv_exact(s, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exact(s, 8))[0]
    return first, recv_exact(s, n)

def expect(got, wanted, what):
    if got != wanted:
        sys.exit("%s: got %r" % (what, got[:80] if isinstance(got, bytes) else got))

s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
head = b""
while not head.endswith(b"\r\n\r\n"):
    head += recv_exact(s, 1)
lines = head.decode().split("\r\n")
accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
expect(lines[0], "HTTP/1.1 101 Switching Protocols", "status line")
expect("Sec-WebSocket-Accept: " + accept.decode() in lines, True, "accept key in " + repr(lines))
send_frame(s, 1, b"Hello from Python")
expect(recv_frame(s), (0x82, b"Hello from Python"), "echo")
big = os.urandom(70000)
send_frame(s, 2, big)
expect(recv_frame(s), (0x82, big), "echo of 70000 bytes")
send_frame(s, 9, b"are you there?")
expect(recv_frame(s), (0x8A, b"are you there?"), "pong")
send_frame(s, 8, struct.pack("!H", 1000) + b"bye")
expect(recv_frame(s), (0x88, struct.pack("!H", 1000) + b"bye"), "close echo")
expect(s.recv(1), b"", "end of stream")
print("OK")
)";

TEST_F(HttpConnectionWebSocketTcpTest, AnIndependentClientCompletesAnExchange) {
    const auto python = findPython();
    if (!python) {
        GTEST_SKIP() << "no python3 interpreter";
    }
    processor->echo = true;
    ip::tcp::acceptor acceptor(clientIo, {ip::make_address("127.0.0.1"), 0});
    makeTransport();
    const quenmark::test::TempRoot root(false);
    quenmark::test::ChildProcess child(*python, {"-c", kPythonClient, std::to_string(acceptor.local_endpoint().port())},
                                       root.file("python"), root.path());
    error_code accepted = error::would_block;
    acceptor.async_accept(transport->socket(), [&](const error_code& ec) { accepted = ec; });
    ASSERT_TRUE(quenmark::test::runUntil(clientIo, [&] { return accepted != error::would_block; })) << child.output();
    ASSERT_FALSE(accepted) << accepted.message();
    const auto connection = start();

    EXPECT_EQ(child.waitForExit().value_or(-1), 0) << child.output();
    EXPECT_EQ(child.standardOutput(), "OK\n") << child.output();
    EXPECT_TRUE(waitUntil([&] { return !connection->isTransportConnected(); }));
    EXPECT_EQ(processor->callCount(), 2u);
}

}  // namespace
