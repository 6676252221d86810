#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/connection/HttpConnection.hpp"
#include "tests/common/connection/OnContext.hpp"
#include "tests/common/connection/UpgradeFixture.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/MemoryTransport.hpp"
#include "tests/support/TestWait.hpp"

namespace {

using quenmark::test::closedAtDeadline;
using quenmark::test::onContext;
using quenmark::test::waitUntil;
using quenmark::test::Wire;
using quenmark::transport::HttpConnection;

std::string chunk(const std::string& data) {
    static const char digits[] = "0123456789abcdef";
    std::string line;
    for (std::size_t size = data.size(); size > 0; size /= 16) {
        line.insert(line.begin(), digits[size % 16]);
    }
    return line + "\r\n" + data + "\r\n";
}

std::string alphabet(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>('a' + i % 26);
    }
    return data;
}

// Chunk-size lines

/// A chunk-size line and what the connection makes of it: a chunk of length
/// bytes, or an ERROR line and a close with reason.
struct ChunkLine {
    const char* name;
    std::string line;
    std::size_t length;
    std::string log;
    std::string reason;
};

void PrintTo(const ChunkLine& row, std::ostream* out) { *out << row.name; }

const std::string kConversion = "Error converting hex chunk length to int!";
const std::string kZero = "received chunk length of 0, stopping connection!";
const std::string kOdd = "Length of the chunk seems odd";

const ChunkLine kChunkLines[] = {
    {"UpperCase", "1A", 26, "", ""},
    {"LowerCase", "1a", 26, "", ""},
    {"LeadingZeros", "0001a", 26, "", ""},
    {"LargestChunk", "A00000", 10485760, "", ""},
    {"Zero", "0", 0, kZero, kZero},
    {"EmptyLine", "", 0, kZero, kZero},
    {"OneOverTheLimit", "A00001", 0, "Length of the chunk seems odd, length received is 10485761. Stopping connection",
     kOdd},
    {"LargestSignedValue", "7FFFFFFF", 0,
     "Length of the chunk seems odd, length received is 2147483647. Stopping connection", kOdd},
    {"SignBitSet", "80000000", 0, kConversion, kConversion},
    {"NineSignificantDigits", "10000001A", 0, kConversion, kConversion},
    {"FiveThousandDigits", std::string(5000, '1'), 0, kConversion, kConversion},
    // A line is bounded even where its value would be small.
    {"LeadingZerosPastTheLineBound", std::string(2000, '0') + "1A", 0, kConversion, kConversion},
    {"ChunkExtension", "1A;x=y", 0, kConversion, kConversion},
    {"BlankBefore", " 1A", 0, kConversion, kConversion},
    {"BlankAfter", "1A ", 0, kConversion, kConversion},
};

class HttpConnectionChunkLineTest : public quenmark::test::UpgradeFixture,
                                    public ::testing::WithParamInterface<ChunkLine> {};

INSTANTIATE_TEST_SUITE_P(Lines, HttpConnectionChunkLineTest, ::testing::ValuesIn(kChunkLines),
                         [](const ::testing::TestParamInfo<ChunkLine>& info) { return info.param.name; });

TEST_P(HttpConnectionChunkLineTest, TakesTheLengthOrClosesTheConnection) {
    const ChunkLine& row = GetParam();
    const auto connection = openChunked();
    if (row.log.empty()) {
        const std::string data = alphabet(row.length);
        send(row.line + "\r\n" + data + "\r\n");
        ASSERT_TRUE(waitUntil([&] { return processor->callCount() == 1; }));
        const auto call = processor->calls()[0];
        EXPECT_EQ(call.length, row.length);
        EXPECT_TRUE(call.read == data);
        return;
    }
    send(row.line + "\r\n");
    // Nothing is written: the stream just ends (or is reset, when the line was still arriving).
    EXPECT_EQ(receiveToEnd().first, "");
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, "]  " + row.log), 1u) << logs.dump();
    EXPECT_TRUE(waitUntil([&] { return connection->getCloseReason() == row.reason; }));
    EXPECT_EQ(processor->callCount(), 0u);
}

// The stream over TCP and TLS

class HttpConnectionChunkedTest : public quenmark::test::UpgradeFixture, public ::testing::WithParamInterface<Wire> {
protected:
    void SetUp() override {
        UpgradeFixture::SetUp();
        wire = GetParam();
    }
};

INSTANTIATE_TEST_SUITE_P(Wires, HttpConnectionChunkedTest, ::testing::Values(Wire::Tcp, Wire::Tls),
                         quenmark::test::wireName);

TEST_P(HttpConnectionChunkedTest, HandsEveryChunkToTheCallback) {
    const auto connection = openChunked();
    EXPECT_TRUE(logs.contains("]  Switching connection to 'chunked' transfer.")) << logs.dump();
    // Two chunks in one segment, then one more.
    send(chunk("first chunk") + chunk(alphabet(300)));
    ASSERT_TRUE(waitUntil([&] { return processor->callCount() == 2; }));
    send(chunk("third"));
    ASSERT_TRUE(waitUntil([&] { return processor->callCount() == 3; }));
    const auto calls = processor->calls();
    EXPECT_EQ(calls[0].read, "first chunk");
    EXPECT_EQ(calls[1].length, 300u);
    EXPECT_EQ(calls[1].read, alphabet(300));
    EXPECT_EQ(calls[2].read, "third");
    EXPECT_TRUE(connection->isTransportConnected());
}

TEST_P(HttpConnectionChunkedTest, ACallbackThatReadsPartOfAChunkGetsTheRestAtOnce) {
    const auto connection = openChunked();
    bool first = true;
    processor->reader = [&first](std::istream& data, std::size_t length, std::string& read) {
        read.resize(first ? 10 : length);
        data.read(read.data(), static_cast<std::streamsize>(read.size()));
        first = false;
        return true;
    };
    send(chunk(alphabet(26)) + chunk("next"));
    ASSERT_TRUE(waitUntil([&] { return processor->callCount() == 3; }));
    const auto calls = processor->calls();
    EXPECT_EQ(calls[0].length, 26u);
    EXPECT_EQ(calls[0].read, "abcdefghij");
    EXPECT_EQ(calls[1].length, 16u);
    EXPECT_EQ(calls[1].read, "klmnopqrstuvwxyz");
    EXPECT_EQ(calls[2].read, "next");
}

// A recursive reader would need a stack frame per call of the callback.
TEST_P(HttpConnectionChunkedTest, ACallbackReadingOneByteAtATimeGetsAWholeChunk) {
    const auto connection = openChunked();
    processor->reader = [](std::istream& data, std::size_t, std::string& read) {
        read = std::string(1, static_cast<char>(data.get()));
        return true;
    };
    constexpr std::size_t size = 100000;
    send(chunk(alphabet(size)));
    ASSERT_TRUE(waitUntil([&] { return processor->callCount() == size; })) << processor->callCount();
    const auto calls = processor->calls();
    EXPECT_EQ(calls.back().length, 1u);
    EXPECT_EQ(calls.back().read, alphabet(size).substr(size - 1));
}

// The connection then waits for nothing: no deadline of HTTP mode is left to hold it once it is let go.
TEST_P(HttpConnectionChunkedTest, ACallbackThatSaysStopEndsReading) {
    deadlines.handshake = std::chrono::minutes(1);
    deadlines.request = std::chrono::minutes(1);
    auto connection = openChunked();
    processor->reader = [](std::istream& data, std::size_t length, std::string& read) {
        quenmark::test::readAll(data, length, read);
        return false;
    };
    send(chunk("last"));
    ASSERT_TRUE(waitUntil([&] { return processor->callCount() == 1; }));
    EXPECT_FALSE(onContext(connection, [&] { return connection->isReadPending(); }));
    EXPECT_TRUE(connection->isTransportConnected());

    const std::weak_ptr<HttpConnection> watch = connection;
    connection.reset();
    transport.reset();
    EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
}

TEST_P(HttpConnectionChunkedTest, ACallbackThatFailsClosesTheConnection) {
    const struct {
        const char* name;
        quenmark::test::DataReader reader;
        std::string log;
    } rows[] = {
        {"reads nothing", [](std::istream&, std::size_t, std::string&) { return true; },
         "]  The chunk callback read nothing of its chunk. Shutting down!"},
        {"reads past the chunk",
         [](std::istream& data, std::size_t length, std::string& read) {
             read.resize(length + 1);
             data.read(read.data(), static_cast<std::streamsize>(read.size()));
             return true;
         },
         "]  Caught exception while processing chunked transfer. Shutting down! Error was: '"},
        {"throws something else", [](std::istream&, std::size_t, std::string&) -> bool { throw 42; },
         "]  Caught exception while processing chunked transfer. Shutting down!"},
    };
    for (const auto& row : rows) {
        logs.clear();
        processor->reader = row.reader;
        const auto connection = openChunked();
        send(chunk("data"));
        const auto [reply, end] = receiveToEnd();
        EXPECT_EQ(reply, "") << row.name;
        EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, row.log), 1u) << row.name << "\n" << logs.dump();
        EXPECT_TRUE(waitUntil([&] { return !connection->isTransportConnected(); })) << row.name;
    }
}

// Whatever ends the stream, what the callback wrote before still reaches the
// client whole, then the stream ends: the connection reads no more and closes
// once it has gone out. The client reads only once the connection has handled
// its whole upload, end included, so much of it is still queued by then.
TEST_P(HttpConnectionChunkedTest, AStreamThatEndsStillDeliversWhatWasWrittenBefore) {
    const struct {
        const char* name;
        std::string end;  // what follows the chunks; none: the client ends its sending side
        std::string reason;
    } rows[] = {
        // The connection reads no trailer, and nothing may be left unread when it closes.
        {"chunk of length 0", "0\r\n", kZero},
        {"chunk-size line that is no length", "zz\r\n", kConversion},
        {"chunk over the limit", "A00001\r\n", kOdd},
        {"end of the client's stream", "", "End of file"},
    };
    // Each answer is 50 times its chunk: the answers pass what the small socket buffers hold, the upload fits in
    // them, and what waits to be written stays below the queue bound, so that reading never stops.
    constexpr int repeats = 50;
    processor->echo = true;
    processor->reader = [](std::istream& data, std::size_t length, std::string& read) {
        std::string chunk;
        quenmark::test::readAll(data, length, chunk);
        for (int i = 0; i < repeats; ++i) {
            read += chunk;
        }
        return true;
    };
    std::string upload;
    std::string expected;
    for (int i = 0; i < 45; ++i) {
        const std::string data = alphabet(100 + i);
        upload += chunk(data);
        std::string answer;
        for (int r = 0; r < repeats; ++r) {
            answer += data;
        }
        expected += quenmark::test::serverFrame(0x2, answer);
    }
    for (const auto& row : rows) {
        const auto connection = openChunked({}, [&] { shrinkSocketBuffers(); });
        send(upload + row.end);
        if (row.end.empty()) {
            endSending();
        }
        ASSERT_TRUE(drained()) << row.name;
        ASSERT_TRUE(waitUntil([&] { return !onContext(connection, [&] { return connection->isReadPending(); }); }))
            << row.name;
        const auto [received, end] = receiveToEnd();
        EXPECT_EQ(received.size(), expected.size()) << row.name;
        EXPECT_TRUE(received == expected) << row.name;
        EXPECT_EQ(end, boost::asio::error::eof) << row.name << ": " << end.message();
        EXPECT_TRUE(waitUntil([&] { return connection->getCloseReason() == row.reason; }))
            << row.name << ": " << connection->getCloseReason();
    }
}

TEST_P(HttpConnectionChunkedTest, AClosedConnectionIsDestroyed) {
    std::weak_ptr<HttpConnection> watch = openChunked();
    send(chunk("data") + "0\r\n\r\n");
    receiveToEnd();
    transport.reset();
    EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
}

// A client that never reads cannot make the connection queue without bound
// what the data callback writes: reading stops until the queue has gone out,
// and then everything arrives in order.
class HttpConnectionChunkedTcpTest : public quenmark::test::UpgradeFixture {};

TEST_F(HttpConnectionChunkedTcpTest, StopsReadingWhileWhatTheCallbackWritesIsNotRead) {
    processor->echo = true;
    const auto connection = openChunked({}, [&] { shrinkSocketBuffers(); });
    const std::string payload = alphabet(60000);
    constexpr int chunks = 70;  // 4 MiB, far more than the queue bound and every buffer on the way
    std::string data;
    for (int i = 0; i < chunks; ++i) {
        data += chunk(payload);
    }
    const std::string echo = quenmark::test::serverFrame(0x2, payload);
    const auto seen = sendWithoutReading(connection, data, echo.size() * chunks);
    EXPECT_TRUE(seen.paused);
    ASSERT_EQ(seen.received.size(), echo.size() * chunks);
    for (int i = 0; i < chunks; ++i) {
        EXPECT_TRUE(seen.received.compare(i * echo.size(), echo.size(), echo) == 0) << i;
    }
    EXPECT_TRUE(seen.sentAll);
}

// A client that does not read what it is sent cannot keep a connection
// open: while reading is paused for the queue, and while the end of the
// stream waits for the queue to go out, the deadline for the next write runs,
// and the connection closes when it runs out, saying which wait it was.
TEST_F(HttpConnectionChunkedTcpTest, AClientThatDoesNotReadIsClosedAtTheDrainDeadline) {
    deadlines.drain = std::chrono::milliseconds(600);
    processor->echo = true;
    std::string unread;  // echoed, more than the socket buffers hold and less than the queue bound
    for (int i = 0; i < 4; ++i) {
        unread += chunk(alphabet(50000));
    }
    std::string pastTheBound;
    for (int i = 0; i < 70; ++i) {
        pastTheBound += chunk(alphabet(60000));
    }
    const struct {
        const char* name;
        quenmark::test::ConnectionStep act;
        const char* deadline;
    } rows[] = {
        {"reading paused", stopReadingWith(pastTheBound), "waiting for the client to read"},
        {"end of the stream", [&](const std::shared_ptr<HttpConnection>&) { send(unread + "0\r\n"); },
         "writing the last responses"},
    };
    for (const auto& row : rows) {
        const auto connection = openChunked({}, [&] { shrinkSocketBuffers(); });
        row.act(connection);
        EXPECT_TRUE(closedAtDeadline(*connection, row.deadline)) << row.name << ": " << connection->getCloseReason();
    }
}

// A client that reads slowly but steadily is never taken for one that reads
// nothing: while reading is paused for what the callback wrote, every write
// that goes out restarts the deadline, so the client gets everything however
// many deadlines it takes, and the stream goes on.
TEST_F(HttpConnectionChunkedTcpTest, AClientThatReadsSteadilyOutlivesTheDrainDeadline) {
    deadlines.drain = std::chrono::milliseconds(400);
    processor->echo = true;
    processor->echoFrameSize = 16 * 1024;
    const auto connection = openChunked({}, [&] { shrinkSocketBuffers(); });
    const std::string data = alphabet(1024 * 1024);  // four times the queue bound, as 64 writes
    send(chunk(data));
    ASSERT_TRUE(waitUntil([&] { return processor->callCount() == 1; }));
    std::string expected;
    for (std::size_t at = 0; at < data.size(); at += processor->echoFrameSize) {
        expected += quenmark::test::serverFrame(0x2, data.substr(at, processor->echoFrameSize));
    }

    // 32 KiB every 50 ms: the whole of it takes about four deadlines.
    const auto seen =
        quenmark::test::readPaced(clientIo, *client, expected.size(), 32 * 1024, std::chrono::milliseconds(50));
    ASSERT_EQ(seen.data.size(), expected.size()) << connection->getCloseReason();
    EXPECT_TRUE(seen.data == expected);
    EXPECT_TRUE(connection->getCloseReason().empty()) << connection->getCloseReason();
    send(chunk("more"));
    EXPECT_EQ(receive(quenmark::test::serverFrame(0x2, "more").size()), quenmark::test::serverFrame(0x2, "more"));
}

// Split at every position

/// The callback calls (length offered, bytes read) of a connection over a MemoryTransport that reads the
/// upgrade request and then stream in pieces of the given sizes.
std::vector<std::pair<std::size_t, std::string>> callsFor(const std::string& stream, std::vector<std::size_t> pieces) {
    boost::asio::io_context io;
    pieces.insert(pieces.begin(), quenmark::test::kChunkedUpgrade.size());
    const auto transport =
        std::make_shared<quenmark::test::MemoryTransport>(io, quenmark::test::kChunkedUpgrade + stream, pieces);
    const auto processor = std::make_shared<quenmark::test::UpgradeProcessor>();
    const auto connection =
        std::make_shared<quenmark::test::PlainHttpConnection>(transport, true, 1024, 1024, processor);
    connection->init();
    connection->postStartTransport({});
    io.run();
    std::vector<std::pair<std::size_t, std::string>> calls;
    for (const auto& call : processor->calls()) {
        calls.emplace_back(call.length, call.read);
    }
    return calls;
}

TEST(HttpConnectionChunkedSplitTest, TheSameChunksComeOutWhereverTheReadsSplitTheStream) {
    const std::string stream = chunk("first") + chunk(alphabet(200)) + chunk("x") + "0\r\n\r\n";
    const std::vector<std::pair<std::size_t, std::string>> expected = {{5, "first"}, {200, alphabet(200)}, {1, "x"}};
    for (std::size_t at = 1; at < stream.size(); ++at) {
        EXPECT_EQ(callsFor(stream, {at, stream.size()}), expected) << "split at " << at;
    }
    EXPECT_EQ(callsFor(stream, {1}), expected) << "one byte per read";
}

}  // namespace
