/*
 * Test support that runs an HttpConnection over a loopback socket, either plain TCP or TLS, and
 * drives it through WebSocket and chunked upgrades. UpgradeProcessor decides each upgrade from the
 * request, records every data callback under a mutex, and can echo received bytes back as binary
 * WebSocket frames. The fixture builds the transport, connects the client, and starts the
 * connection; openWebSocket and openChunked then send an upgrade request and check the exact
 * answer. Client I/O uses the raw socket for Tcp and tlsClient for Tls, and tlsClient is only set
 * once start has run. Further helpers find the point where the connection stops reading, and the
 * frame builders produce WebSocket frames.
 */
#include "tests/common/connection/UpgradeFixture.hpp"

#include <boost/asio/write.hpp>
#include <sstream>

#include "common/http/HttpRequest.hpp"
#include "common/http/HttpResponse.hpp"
#include "common/transport/SSLTransport.hpp"
#include "common/transport/TcpTransport.hpp"
#include "tests/common/connection/OnContext.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/TestWait.hpp"

namespace quenmark::test {

using transport::HttpConnection;

// openWebSocket reads exactly kWebSocketAnswer.size() bytes and compares them, so the connection's
// reply must match this text byte for byte.
const std::string kWebSocketUpgrade =
    "GET /ws HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
const std::string kWebSocketAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Version: 13\r\n\r\n";
const std::string kChunkedUpgrade = "POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kChunkedAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";

// Gives the name suffix for value-parameterized tests, for example "Tcp" or "Tls".
std::string wireName(const ::testing::TestParamInfo<Wire>& info) { return info.param == Wire::Tcp ? "Tcp" : "Tls"; }

void PrintTo(Wire wire, std::ostream* out) { *out << (wire == Wire::Tcp ? "Tcp" : "Tls"); }

// Sizes read to length before reading so the stream can write straight into it, and always returns
// true, which asks for more data.
bool readAll(std::istream& data, std::size_t length, std::string& read) {
    read.resize(length);
    data.read(read.data(), static_cast<std::streamsize>(length));
    return true;
}

// Processor

bool UpgradeProcessor::processRequest(const http::HttpRequest& request, http::HttpResponse& response,
                                      std::istream& /*body*/, std::shared_ptr<HttpConnection>& connection) {
    // Only /ws carrying WebSocket upgrade headers and only /chunked carrying chunked transfer
    // encoding are upgraded; any other request gets 400. Every path returns true.
    if (request.getUri() == "/ws" && HttpConnection::isWebsocketUpgrade(request)) {
        connection->upgradeToWebSocketAndGenerateResponse(request, response, callback(connection));
    } else if (request.getUri() == "/chunked" && HttpConnection::isChunked(request)) {
        connection->upgradeToChunked(request, response, callback(connection));
    } else {
        response.setStatusCode(400);
    }
    return true;
}

// The connection is captured only weakly, so the callback does not keep it alive. Once the
// connection is gone, calls are still recorded but nothing is echoed.
HttpConnection::DataCallback UpgradeProcessor::callback(const std::shared_ptr<HttpConnection>& connection) {
    const auto self = std::static_pointer_cast<UpgradeProcessor>(shared_from_this());
    return [self, weak = std::weak_ptr<HttpConnection>(connection)](http::HttpResponse&, std::istream& data,
                                                                    std::size_t length) {
        std::string read;
        const bool more = self->reader(data, length, read);
        {
            const std::lock_guard<std::mutex> lock(self->mutex);
            // Each record stores the announced length, the bytes actually read, and the client's
            // byte count at that moment, so tests can tell how far the client had read when each
            // callback ran.
            self->seen.push_back({length, read, self->clientBytesRead.load()});
        }
        const auto connection = weak.lock();
        if (!self->echo || !connection) {
            return more;
        }
        // An echoFrameSize of 0 means the whole read is sent as one frame. For example, 10 bytes
        // read with echoFrameSize 4 go back as frames of 4, 4 and 2 bytes.
        const std::size_t most = self->echoFrameSize == 0 ? read.size() : self->echoFrameSize;
        std::size_t at = 0;
        do {  // an empty read still goes back as one empty frame
            const std::string piece = read.substr(at, most);
            std::ostringstream frame;
            HttpConnection::writeWebSocketBinaryFrameHeader(frame, piece.size());
            frame << piece;
            connection->write(frame.str(), 0, {});
            at += piece.size();
        } while (at < read.size());
        return more;
    };
}

// Returns a copy taken under the lock, because callbacks may still be appending from the
// connection's context.
std::vector<DataCall> UpgradeProcessor::calls() {
    const std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

std::size_t UpgradeProcessor::callCount() {
    const std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
}

// Fixture

std::shared_ptr<PlainHttpConnection> UpgradeFixture::connect(UpgradeLimits limits,
                                                             const std::function<void()>& beforeStart) {
    // The transport must exist before the client can connect to its socket, and start needs the
    // connected pair.
    makeTransport();
    connectClient(transport->socket());
    return start(limits, beforeStart);
}

void UpgradeFixture::makeTransport() {
    if (wire == Wire::Tcp) {
        transport = std::make_shared<transport::TcpTransport>(pool.next(), nullptr);
        return;
    }
    // The certificate and key are loaded into serverContext only once and reused by later connects
    // in the same fixture.
    if (!serverContextReady) {
        serverContext.use_certificate_chain(boost::asio::buffer(certificate.certificatePem()));
        serverContext.use_private_key(boost::asio::buffer(certificate.keyPem()), boost::asio::ssl::context::pem);
        serverContextReady = true;
    }
    transport = std::make_shared<transport::SSLTransport>(pool.next(), serverContext, true, nullptr, "");
}

std::shared_ptr<PlainHttpConnection> UpgradeFixture::start(UpgradeLimits limits,
                                                           const std::function<void()>& beforeStart) {
    auto connection =
        std::make_shared<PlainHttpConnection>(transport, limits.on, limits.maxHeader, limits.maxPayload, processor);
    // Deadlines and the body budget are applied before init; the budget is only set when one is
    // configured.
    connection->setDeadlines(deadlines);
    if (budget) {
        connection->setBodyBudget(budget);
    }
    connection->init();
    connection->initEndpoint();
    // beforeStart runs after init and initEndpoint but before the transport starts, so it can act
    // on an initialized connection that has not read anything yet.
    if (beforeStart) {
        beforeStart();
    }
    connection->postStartTransport({});
    if (wire == Wire::Tls) {
        // For Tls, a TlsClient takes over the client socket, and its handshake error is checked
        // here.
        tlsClient = std::make_unique<TlsClient>(std::move(*client));
        EXPECT_FALSE(tlsClient->handshakeError()) << tlsClient->handshakeError().message();
    }
    return connection;
}

std::shared_ptr<PlainHttpConnection> UpgradeFixture::openWebSocket(UpgradeLimits limits,
                                                                   const std::function<void()>& beforeStart) {
    auto connection = connect(limits, beforeStart);
    send(kWebSocketUpgrade);
    EXPECT_EQ(receive(kWebSocketAnswer.size()), kWebSocketAnswer);
    return connection;
}

std::shared_ptr<PlainHttpConnection> UpgradeFixture::openChunked(UpgradeLimits limits,
                                                                 const std::function<void()>& beforeStart) {
    auto connection = connect(limits, beforeStart);
    send(kChunkedUpgrade);
    EXPECT_EQ(receive(kChunkedAnswer.size()), kChunkedAnswer);
    return connection;
}

void UpgradeFixture::send(const std::string& data) {
    const auto ec = wire == Wire::Tcp ? writeBytes(clientIo, *client, data) : tlsClient->send(data);
    ASSERT_FALSE(ec) << ec.message();
}

void UpgradeFixture::endSending() {
    boost::system::error_code ec;
    if (wire == Wire::Tcp) {
        // Half-closes the client so the server sees end of stream while the client can still read
        // the replies.
        client->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    } else {
        ec = tlsClient->endSending();
    }
    ASSERT_FALSE(ec) << ec.message();
}

// After each byte, waits until the server socket holds no unread bytes, so each byte tends to
// arrive in a separate read.
void UpgradeFixture::sendByteByByte(const std::string& data) {
    for (const char byte : data) {
        send(std::string(1, byte));
        ASSERT_TRUE(drained());
    }
}

std::string UpgradeFixture::receive(std::size_t n) {
    return wire == Wire::Tcp ? readBytes(clientIo, *client, n) : tlsClient->read(n);
}

std::pair<std::string, boost::system::error_code> UpgradeFixture::receiveToEnd() {
    return wire == Wire::Tcp ? readToEnd(clientIo, *client) : tlsClient->readToEnd();
}

// Checks the bytes the kernel holds unread on the server-side socket; under TLS these are
// encrypted bytes.
bool UpgradeFixture::drained() {
    return waitUntil([&] { return transport->socket().available() == 0; });
}

void UpgradeFixture::shrinkSocketBuffers() {
    namespace ip = boost::asio::ip;
    // Shrinks the buffers at both ends to 32 KiB, so the sockets fill up and apply backpressure
    // with less data.
    for (auto* socket : {&transport->socket(), client.get()}) {
        socket->set_option(ip::tcp::socket::send_buffer_size(32 * 1024));
        socket->set_option(ip::tcp::socket::receive_buffer_size(32 * 1024));
    }
}

bool closedAtDeadline(const HttpConnection& connection, const std::string& deadline) {
    // Polls until the close reason exactly names the given deadline.
    return waitUntil([&] { return connection.getCloseReason() == "Deadline ran out: " + deadline; });
}

std::optional<std::size_t> UpgradeFixture::sendUntilReadingStops(const std::shared_ptr<HttpConnection>& connection,
                                                                 const std::string& data) {
    // Each poll writes as much as the socket accepts without blocking; a write that fails adds 0
    // to sent. It then asks on the connection's own context whether a read is pending.
    client->non_blocking(true);
    std::size_t sent = 0;
    const bool stopped = waitUntil([&] {
        boost::system::error_code ignored;
        sent += client->write_some(boost::asio::buffer(data.data() + sent, data.size() - sent), ignored);
        // Between two handlers a reading connection always has a read pending.
        return !onContext(connection, [&] { return connection->isReadPending(); });
    });
    client->non_blocking(false);
    // The result is a pause only if reading stopped before all the data went out. For example,
    // 1,000,000 bytes with reading stopping after 200,000 sent returns 200,000. A timeout, or
    // every byte sent, gives nullopt.
    if (!stopped || sent == data.size()) {
        return std::nullopt;
    }
    return sent;
}

ConnectionStep UpgradeFixture::stopReadingWith(const std::string& data) {
    // Captures data by reference, so the string must outlive the returned step.
    return [this, &data](const std::shared_ptr<HttpConnection>& connection) {
        EXPECT_TRUE(sendUntilReadingStops(connection, data));
    };
}

UnreadOutput UpgradeFixture::sendWithoutReading(const std::shared_ptr<HttpConnection>& connection,
                                                const std::string& data, std::size_t n) {
    UnreadOutput seen;
    const auto stoppedAt = sendUntilReadingStops(connection, data);
    if (!stoppedAt) {
        return seen;
    }
    seen.paused = true;
    const std::size_t sent = *stoppedAt;
    bool written = false;
    // After the pause, the rest is written asynchronously while n bytes of server output are read.
    // seen.sentAll records whether the remainder got through, and finish waits for that write's
    // handler.
    boost::asio::async_write(*client, boost::asio::buffer(data.data() + sent, data.size() - sent),
                             [&](const boost::system::error_code& ec, std::size_t) {
                                 seen.sentAll = !ec;
                                 written = true;
                             });
    seen.received = receive(n);
    finish(clientIo, *client, written);
    return seen;
}

// Frames

namespace {

// The first byte is sent unchanged. Lengths below 126 fit in the second byte; up to 65535 they use
// marker 126 plus 2 big-endian bytes, and beyond that marker 127 plus 8 bytes. For example, a
// 300-byte payload gives 126, then 0x01 0x2c. With no extra length bytes the loop starts at shift
// -8 and adds nothing.
std::string frame(std::uint8_t first, const std::string& payload, bool masked) {
    static const std::string key = "\x37\xfa\x21\x3d";
    std::string out(1, static_cast<char>(first));
    const auto maskBit = static_cast<unsigned char>(masked ? 0x80 : 0);
    const std::uint64_t size = payload.size();
    int lengthBytes = 0;
    if (size < 126) {
        out += static_cast<char>(maskBit | size);
    } else if (size <= 0xffff) {
        out += static_cast<char>(maskBit | 126);
        lengthBytes = 2;
    } else {
        out += static_cast<char>(maskBit | 127);
        lengthBytes = 8;
    }
    for (int shift = 8 * (lengthBytes - 1); shift >= 0; shift -= 8) {
        out += static_cast<char>((size >> shift) & 0xff);
    }
    if (!masked) {
        return out + payload;
    }
    out += key;
    // Masked payloads are XORed with the fixed 4-byte key, cycling by i % 4, and the key is
    // written before them.
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out += static_cast<char>(payload[i] ^ key[i % 4]);
    }
    return out;
}

}  // namespace

// Leaves the first byte and the masking up to the caller, so tests can build unmasked or otherwise
// unusual client frames.
std::string clientFrame(std::uint8_t first, const std::string& payload, bool masked) {
    return frame(first, payload, masked);
}

// Sets the FIN bit on the opcode and never masks, as server-to-client frames are sent.
std::string serverFrame(std::uint8_t opcode, const std::string& payload) {
    return frame(static_cast<std::uint8_t>(0x80 | opcode), payload, false);
}

}  // namespace quenmark::test
