#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <optional>
#include <string>

#include "common/transport/TlsStream.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/MemoryTlsClient.hpp"
#include "tests/support/TestCertificate.hpp"

namespace {

using boost::system::error_code;
using quenmark::test::finish;
using quenmark::test::TestCertificate;
using quenmark::transport::TlsStream;
namespace ssl = boost::asio::ssl;
namespace ip = boost::asio::ip;

// Bytes that do not repeat at a record's length, so a lost or doubled record shows.
std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>(i % 251);
    }
    return data;
}

/// How an operation ended, filled in by its handler on the test thread.
struct Outcome {
    bool done = false;
    error_code ec;
    std::size_t bytes = 0;

    std::function<void(const error_code&, std::size_t)> handler() {
        return [this](const error_code& result, std::size_t n) {
            ec = result;
            bytes = n;
            done = true;
        };
    }
};

/// Both ends of a TLS connection over loopback, run by the test thread's own context.
class TlsStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        serverContext.use_certificate_chain(boost::asio::buffer(certificate.certificatePem()));
        serverContext.use_private_key(boost::asio::buffer(certificate.keyPem()), ssl::context::pem);
        clientSocket = quenmark::test::connectLoopback(io, serverSocket);
    }

    /// Wraps both sockets in streams and runs the handshake.
    void handshake() {
        server.emplace(std::move(serverSocket), serverContext);
        client.emplace(std::move(*clientSocket), clientContext);
        Outcome serverSide;
        Outcome clientSide;
        server->async_handshake(TlsStream::server, [&](const error_code& ec) { serverSide.handler()(ec, 0); });
        client->async_handshake(TlsStream::client, [&](const error_code& ec) { clientSide.handler()(ec, 0); });
        wait(*server, [&] { return serverSide.done && clientSide.done; });
        ASSERT_TRUE(serverSide.done && clientSide.done);
        ASSERT_FALSE(serverSide.ec) << serverSide.ec.message();
        ASSERT_FALSE(clientSide.ec) << clientSide.ec.message();
    }
    /// Runs io until done holds, bounded; on a hang closes stream so that its operations end.
    void wait(TlsStream& stream, const std::function<bool()>& done) { finish(io, stream, done); }

    boost::asio::io_context io;
    const TestCertificate certificate = TestCertificate::selfSigned();
    ssl::context serverContext{ssl::context::tls_server};
    ssl::context clientContext{ssl::context::tls_client};
    ip::tcp::socket serverSocket{io};
    std::optional<ip::tcp::socket> clientSocket;
    std::optional<TlsStream> server;
    std::optional<TlsStream> client;
};

// Records carry at most 16 KiB: sizes around one record, and far past the socket buffers.
TEST_F(TlsStreamTest, ReadsAndWritesOfAnySizeArriveWhole) {
    handshake();
    for (const std::size_t size : {std::size_t{1}, std::size_t{16383}, std::size_t{16384}, std::size_t{16385},
                                   std::size_t{4 * 1024 * 1024 + 3}}) {
        const auto data = pattern(size);
        using Direction = std::pair<TlsStream*, TlsStream*>;
        for (const auto& [from, to] : {Direction{&*server, &*client}, Direction{&*client, &*server}}) {
            std::string received(size, '\0');
            Outcome written;
            Outcome read;
            boost::asio::async_write(*from, boost::asio::buffer(data), written.handler());
            boost::asio::async_read(*to, boost::asio::buffer(received), read.handler());
            wait(*server, [&] { return written.done && read.done; });
            EXPECT_FALSE(written.ec) << size << ": " << written.ec.message();
            EXPECT_EQ(written.bytes, size);
            EXPECT_FALSE(read.ec) << size << ": " << read.ec.message();
            EXPECT_TRUE(received == data) << size << " bytes arrived changed";
        }
    }
}

// With small socket buffers the write must wait for the peer to read, while
// the read waits for the peer to send; neither holds up the other.
TEST_F(TlsStreamTest, AReadAndAWriteAreInFlightAtOnce) {
    serverSocket.set_option(boost::asio::socket_base::send_buffer_size(64 * 1024));
    clientSocket->set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
    handshake();
    const auto data = pattern(4 * 1024 * 1024);
    std::array<char, 3> small{};
    Outcome read;
    Outcome written;
    boost::asio::async_read(*server, boost::asio::buffer(small), read.handler());
    boost::asio::async_write(*server, boost::asio::buffer(data), written.handler());
    io.restart();
    io.poll();
    EXPECT_FALSE(written.done) << "4 MiB went into 64 KiB buffers without a reader";

    std::string received(data.size(), '\0');
    Outcome peerRead;
    boost::asio::async_read(*client, boost::asio::buffer(received), peerRead.handler());
    wait(*server, [&] { return peerRead.done && written.done; });
    EXPECT_FALSE(written.ec) << written.ec.message();
    EXPECT_EQ(written.bytes, data.size());
    EXPECT_TRUE(received == data);
    EXPECT_FALSE(read.done);

    Outcome peerWritten;
    boost::asio::async_write(*client, boost::asio::buffer(std::string("abc")), peerWritten.handler());
    wait(*server, [&] { return read.done && peerWritten.done; });
    EXPECT_FALSE(read.ec) << read.ec.message();
    EXPECT_EQ(std::string(small.data(), small.size()), "abc");
}

// In a TLS 1.2 renegotiation a write waits for the peer's handshake messages
// while a read waits for data: both wait for input at once, and the input
// that one of them receives moves the other on.
TEST_F(TlsStreamTest, AWriteThatNeedsInputWhileAReadWaitsGoesOn) {
    SSL_CTX_set_max_proto_version(clientContext.native_handle(), TLS1_2_VERSION);
    handshake();
    std::array<char, 3> serverBuffer{};
    Outcome serverRead;
    boost::asio::async_read(*server, boost::asio::buffer(serverBuffer), serverRead.handler());
    ASSERT_EQ(SSL_renegotiate(server->native_handle()), 1);
    Outcome started;
    boost::asio::async_write(*server, boost::asio::buffer(std::string("x")), started.handler());
    char first = 0;
    Outcome clientFirst;
    boost::asio::async_read(*client, boost::asio::buffer(&first, 1), clientFirst.handler());
    wait(*server, [&] { return started.done && clientFirst.done; });
    // The client's next read answers the request; the server's read takes the
    // client's hello and waits for the rest of its handshake.
    std::array<char, 1> more{};
    Outcome clientMore;
    boost::asio::async_read(*client, boost::asio::buffer(more), clientMore.handler());
    wait(*server, [&] { return SSL_in_init(server->native_handle()) != 0; });
    ASSERT_TRUE(SSL_in_init(server->native_handle())) << "the renegotiation did not start";

    const auto data = pattern(64 * 1024);
    Outcome written;
    boost::asio::async_write(*server, boost::asio::buffer(data), written.handler());
    std::string received(data.size() - 1, '\0');
    Outcome clientRead;
    wait(*server, [&] { return clientMore.done; });
    boost::asio::async_read(*client, boost::asio::buffer(received), clientRead.handler());
    wait(*server, [&] { return written.done && clientRead.done; });
    received.insert(received.begin(), more[0]);
    EXPECT_FALSE(written.ec) << written.ec.message();
    EXPECT_FALSE(clientRead.ec) << clientRead.ec.message();
    EXPECT_TRUE(received == data);

    Outcome clientWritten;
    boost::asio::async_write(*client, boost::asio::buffer(std::string("abc")), clientWritten.handler());
    wait(*server, [&] { return serverRead.done && clientWritten.done; });
    EXPECT_FALSE(serverRead.ec) << serverRead.ec.message();
    EXPECT_EQ(std::string(serverBuffer.data(), serverBuffer.size()), "abc");
    EXPECT_FALSE(SSL_in_init(server->native_handle())) << "the renegotiation did not finish";
}

TEST_F(TlsStreamTest, AReadSeesHowThePeerEndedTheStream) {
    struct Row {
        const char* name;
        std::function<void(TlsStream&)> end;
        error_code expected;
    };
    const auto sendCloseNotify = [](TlsStream& peer) { peer.async_shutdown([](const error_code&) {}); };
    const Row rows[] = {
        {"close_notify", sendCloseNotify, boost::asio::error::eof},
        {"close_notify, then FIN",
         [&](TlsStream& peer) {
             sendCloseNotify(peer);
             peer.next_layer().shutdown(ip::tcp::socket::shutdown_send);
         },
         boost::asio::error::eof},
        {"FIN without close_notify",
         [](TlsStream& peer) { peer.next_layer().shutdown(ip::tcp::socket::shutdown_send); },
         ssl::error::stream_truncated},
        {"reset",
         [](TlsStream& peer) {
             peer.next_layer().set_option(boost::asio::socket_base::linger(true, 0));
             peer.next_layer().close();
         },
         boost::asio::error::connection_reset},
    };
    for (const auto& row : rows) {
        server.reset();
        client.reset();
        serverSocket = ip::tcp::socket(io);
        clientSocket = quenmark::test::connectLoopback(io, serverSocket);
        handshake();
        // A round trip takes in the session tickets the server sent after its handshake.
        Outcome sent;
        Outcome received;
        char byte = 'x';
        boost::asio::async_write(*server, boost::asio::buffer(&byte, 1), sent.handler());
        boost::asio::async_read(*client, boost::asio::buffer(&byte, 1), received.handler());
        wait(*server, [&] { return sent.done && received.done; });
        std::array<char, 16> buffer{};
        Outcome read;
        server->async_read_some(boost::asio::buffer(buffer), read.handler());
        row.end(*client);
        wait(*server, [&] { return read.done; });
        EXPECT_EQ(read.ec, row.expected) << row.name << ": " << read.ec.message();
        EXPECT_EQ(read.bytes, 0u) << row.name;
        if (client->next_layer().is_open()) {
            // However it ended, the peer gets no alert for it.
            server->next_layer().close();
            EXPECT_EQ(quenmark::test::readToEnd(io, client->next_layer()).first, "") << row.name;
        }
    }
}

// The handshake's read takes in whatever has arrived, application data that
// came with the client's Finished included. A read must find it there: the
// socket has nothing more to report.
TEST_F(TlsStreamTest, DataThatCameWithTheHandshakesEndIsRead) {
    server.emplace(std::move(serverSocket), serverContext);
    Outcome serverSide;
    server->async_handshake(TlsStream::server, [&](const error_code& ec) { serverSide.handler()(ec, 0); });

    quenmark::test::MemoryTlsClient tls(clientContext.native_handle());
    const std::string flight = tls.runUntilLastFlight(io, *clientSocket);
    ASSERT_TRUE(tls.isDone());
    ASSERT_EQ(SSL_write(tls.native(), "hello", 5), 5);
    ASSERT_FALSE(quenmark::test::writeBytes(io, *clientSocket, flight + tls.step()));  // Finished and data together
    wait(*server, [&] { return serverSide.done; });
    ASSERT_FALSE(serverSide.ec) << serverSide.ec.message();
    ASSERT_EQ(SSL_has_pending(server->native_handle()), 1) << "the handshake left the data in the socket";

    std::array<char, 5> buffer{};
    Outcome read;
    boost::asio::async_read(*server, boost::asio::buffer(buffer), read.handler());
    EXPECT_FALSE(read.done) << "the handler ran inside the call that started the read";
    wait(*server, [&] { return read.done; });
    EXPECT_FALSE(read.ec) << read.ec.message();
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), "hello");
}

TEST_F(TlsStreamTest, CancelAbortsAPendingReadAndLaterReadsGoOn) {
    handshake();
    std::array<char, 3> buffer{};
    Outcome aborted;
    boost::asio::async_read(*server, boost::asio::buffer(buffer), aborted.handler());
    server->next_layer().cancel();
    wait(*server, [&] { return aborted.done; });
    EXPECT_EQ(aborted.ec, boost::asio::error::operation_aborted);

    Outcome read;
    Outcome written;
    boost::asio::async_read(*server, boost::asio::buffer(buffer), read.handler());
    boost::asio::async_write(*client, boost::asio::buffer(std::string("abc")), written.handler());
    wait(*server, [&] { return read.done && written.done; });
    EXPECT_FALSE(read.ec) << read.ec.message();
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), "abc");
}

// Writes to a peer that has gone fail with errors: the first with the reset,
// the next with a broken pipe. A SIGPIPE would end the test process instead:
// nothing here ignores that signal.
TEST_F(TlsStreamTest, WritesToAPeerThatHasGoneFailWithoutASignal) {
    serverSocket.set_option(boost::asio::socket_base::send_buffer_size(4096));
    handshake();
    client->next_layer().set_option(boost::asio::socket_base::linger(true, 0));
    client->next_layer().close();
    const auto data = pattern(1024 * 1024);
    for (const auto expected : {boost::asio::error::connection_reset, boost::asio::error::broken_pipe}) {
        Outcome written;
        boost::asio::async_write(*server, boost::asio::buffer(data), written.handler());
        wait(*server, [&] { return written.done; });
        EXPECT_EQ(written.ec, expected) << written.ec.message();
    }
}

// Asio's composed operations expect an empty buffer to complete with nothing, and later.
TEST_F(TlsStreamTest, EmptyBuffersCompleteWithNothingAfterTheCall) {
    handshake();
    Outcome read;
    Outcome written;
    server->async_read_some(boost::asio::mutable_buffer(), read.handler());
    server->async_write_some(boost::asio::const_buffer(), written.handler());
    EXPECT_FALSE(read.done || written.done);
    wait(*server, [&] { return read.done && written.done; });
    EXPECT_EQ(std::make_pair(read.ec, read.bytes), std::make_pair(error_code(), std::size_t{0}));
    EXPECT_EQ(std::make_pair(written.ec, written.bytes), std::make_pair(error_code(), std::size_t{0}));
}

TEST_F(TlsStreamTest, OperationsOnAClosedSocketFailWithoutTouchingADescriptor) {
    handshake();
    server->next_layer().close();
    std::array<char, 3> buffer{};
    Outcome read;
    Outcome written;
    server->async_read_some(boost::asio::buffer(buffer), read.handler());
    server->async_write_some(boost::asio::buffer(std::string("abc")), written.handler());
    wait(*client, [&] { return read.done && written.done; });
    EXPECT_EQ(read.ec, boost::asio::error::bad_descriptor) << read.ec.message();
    EXPECT_EQ(written.ec, boost::asio::error::bad_descriptor) << written.ec.message();
}

}  // namespace
