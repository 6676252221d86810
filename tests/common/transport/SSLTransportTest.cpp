/*
 * Exercises SSLTransport in the server and client roles over loopback sockets: handshakes against
 * certificates from a test authority, host-name and trust checks, handshakes that fail or are
 * abandoned, cipher-list warnings, and both full shutdown and send-side shutdown. Each transport's
 * work is posted to its own io context with runOn, and the test thread waits on promises with
 * waitFor. StartReport records what one start reports, both its callback and its signals in order,
 * so the tests can check that order. SSLTransportFullSocketTest replaces TCP with a Unix socket
 * pair whose send buffer can be filled completely, to test how close_notify behaves when the
 * socket has no room.
 */
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "common/transport/SSLTransport.hpp"
#include "common/transport/TcpTransport.hpp"
#include "common/transport/WriteBuffers.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/LoopbackFixture.hpp"
#include "tests/support/MemoryTlsClient.hpp"
#include "tests/support/TestCertificate.hpp"
#include "tests/support/TestWait.hpp"
#include "tests/support/TlsClient.hpp"

namespace {

using boost::system::error_code;
using quenmark::test::Listen;
using quenmark::test::runOn;
using quenmark::test::TestCertificate;
using quenmark::test::TlsClient;
using quenmark::test::waitFor;
using quenmark::test::waitUntil;
using quenmark::transport::IoHandler;
using quenmark::transport::SSLTransport;
using quenmark::transport::TcpTransport;
using quenmark::utils::WriteBuffers;
namespace ssl = boost::asio::ssl;
namespace ip = boost::asio::ip;

/// What a start reported: through the callback, and through the signals in order.
struct StartReport {
    // Guards events and errorReasons, which are written from the transport's context while the
    // test thread reads them.
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::string> errorReasons;
    // Counts the events that start with "callback", so a test can check that the start callback
    // ran exactly once.
    int callbacks = 0;
    // Set by the callback; a promise can be set only once, so a second callback would throw
    // std::future_error.
    std::promise<std::pair<bool, error_code>> outcome;

    // Must be called before start so that no signal is missed; an error signal records its reason
    // and also adds an "error signal" event, which places it in order relative to the callback.
    void watch(SSLTransport& transport) {
        transport.connectedSignal.connect([this] { add("signal"); });
        transport.errorSignal.connect([this](const std::string& reason) {
            const std::lock_guard<std::mutex> lock(mutex);
            errorReasons.push_back(reason);
            events.push_back("error signal");
        });
    }
    quenmark::transport::StartCallback callback() {
        // The event is recorded before the promise is fulfilled, so when the test's future becomes
        // ready the event list already contains the callback entry.
        return [this](bool ok, const error_code& ec) {
            add(ok ? "callback true" : "callback false");
            outcome.set_value({ok, ec});
        };
    }
    void add(const std::string& event) {
        const std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        // rfind with position 0 is a prefix test, so both "callback true" and "callback false" are
        // counted.
        callbacks += event.rfind("callback", 0) == 0 ? 1 : 0;
    }
    // Returns copies taken under the lock, so the caller can inspect them while the transport
    // keeps running.
    std::vector<std::string> get() {
        const std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::vector<std::string> reasons() {
        const std::lock_guard<std::mutex> lock(mutex);
        return errorReasons;
    }
};

class SSLTransportTest : public quenmark::test::LoopbackFixture {
protected:
    void SetUp() override {
        LogCaptureFixture::SetUp();
        // The server presents a certificate issued by authority, and the client context trusts
        // only authority; a client that uses any other context is expected to reject the server.
        serverContext.use_certificate_chain(boost::asio::buffer(serverCertificate.certificatePem()));
        serverContext.use_private_key(boost::asio::buffer(serverCertificate.keyPem()), ssl::context::pem);
        clientContext.add_certificate_authority(boost::asio::buffer(authority.certificatePem()));
    }

    /// A server-role transport on a pool context, accepted from a client socket on the test thread.
    std::shared_ptr<SSLTransport> acceptTls(Listen where = Listen::V4, std::string ciphers = "") {
        // Passing true selects the server role, as clientTransport passes false. Assigning server
        // releases the previous transport if nothing else holds it.
        server = std::make_shared<SSLTransport>(pool.next(), serverContext, true, nullptr, std::move(ciphers));
        connectClient(server->socket(), where);
        return server;
    }
    /// A client-role transport on a pool context over the client socket.
    std::shared_ptr<SSLTransport> clientTransport(ssl::context& context) {
        // The fixture's client socket is moved into the transport, so the test must not use
        // *client after this call.
        return std::make_shared<SSLTransport>(pool.next(), context, std::move(*client), false, nullptr, "");
    }
    static void start(const std::shared_ptr<SSLTransport>& transport, StartReport& report,
                      const std::string& hostName = "") {
        // Signals are connected before start runs so that a start which completes at once is still
        // recorded.
        report.watch(*transport);
        runOn(transport->getIOService(), [&] { transport->start(report.callback(), hostName); });
    }
    /// Handshakes a client-role transport checking hostName against the server; the client's outcome.
    std::pair<bool, error_code> clientHandshake(ssl::context& context, const std::string& hostName) {
        // The server is always started as well, because the client's handshake needs a peer.
        acceptTls();
        const auto tlsClient = clientTransport(context);
        StartReport serverReport;
        StartReport clientReport;
        start(server, serverReport);
        start(tlsClient, clientReport, hostName);
        auto result = clientReport.outcome.get_future();
        EXPECT_TRUE(waitFor(result));
        // The reasons are copied out now because clientReport is destroyed when this function
        // returns.
        lastClientReasons = clientReport.reasons();
        // Shutting the server down ends any handshake it still has pending, so its start reports
        // an outcome even when the client rejected the server and left.
        runOn(server->getIOService(), [&] { server->shutdown(); });
        // The server's report must outlive its start.
        EXPECT_TRUE(waitFor(serverReport.outcome.get_future()));
        return result.get();
    }
    /// A TLS ClientHello as a client would send it first.
    std::string clientHello() { return quenmark::test::MemoryTlsClient(clientContext.native_handle()).step(); }

    // authority is declared before serverCertificate, which is issued from it; members are
    // initialised in declaration order, so these two lines must stay in this order.
    const TestCertificate authority = TestCertificate::authority();
    const TestCertificate serverCertificate = authority.issue();
    ssl::context serverContext{ssl::context::tls_server};
    ssl::context clientContext{ssl::context::tls_client};
    std::shared_ptr<SSLTransport> server;
    std::vector<std::string> lastClientReasons;
};

TEST_F(SSLTransportTest, HandshakeConnectsBothRolesOverEveryAddressFamily) {
    // Each address family gets fresh transports and cleared logs, so the expectation of exactly
    // one log line applies to each family separately.
    for (const auto where : {Listen::V4, Listen::V6, Listen::DualStack}) {
        logs.clear();
        acceptTls(where);
        const auto tlsClient = clientTransport(clientContext);
        StartReport serverReport;
        StartReport clientReport;
        start(server, serverReport);
        start(tlsClient, clientReport, "localhost");
        auto serverResult = serverReport.outcome.get_future();
        auto clientResult = clientReport.outcome.get_future();
        ASSERT_TRUE(waitFor(serverResult));
        ASSERT_TRUE(waitFor(clientResult));
        EXPECT_TRUE(serverResult.get().first);
        EXPECT_TRUE(clientResult.get().first);
        // In the server role the connected signal comes before the start callback.
        EXPECT_EQ(serverReport.get(), (std::vector<std::string>{"signal", "callback true"}));
        EXPECT_TRUE(server->isConnected());
        EXPECT_TRUE(tlsClient->isConnected());
        EXPECT_EQ(logs.count(log4cplus::TRACE_LOG_LEVEL, server->getLogPrefix() + "SSL handshake complete ..."), 1u)
            << logs.dump();
        // The socket option and the SSL object are read on the server's own context.
        // SSL_get_servername returns null when the client sent no server name, and that case is
        // mapped to an empty string.
        const auto [noDelay, serverName] = runOn(server->getIOService(), [&] {
            ip::tcp::no_delay option;
            server->socket().get_option(option);
            const char* name = SSL_get_servername(server->sslStream().native_handle(), TLSEXT_NAMETYPE_host_name);
            return std::make_pair(option.value(), std::string(name != nullptr ? name : ""));
        });
        EXPECT_TRUE(noDelay);
        EXPECT_EQ(serverName, "localhost");

        // Bytes written on one side arrive on the other.
        boost::asio::streambuf input;
        std::promise<std::size_t> read;
        auto readResult = read.get_future();
        // The read asks for exactly 5 bytes, so its handler runs only after all of "hello" has
        // arrived.
        runOn(server->getIOService(),
              [&] { server->async_read(input, 5, [&](const error_code&, std::size_t n) { read.set_value(n); }); });
        runOn(tlsClient->getIOService(), [&] {
            // Offset 0 sends the whole string, and the empty IoHandler means no per-buffer handler
            // is called.
            tlsClient->async_write(
                std::make_shared<quenmark::utils::WriteBuffers>(std::string("hello"), 0, IoHandler()), IoHandler());
        });
        ASSERT_TRUE(waitFor(readResult));
        EXPECT_EQ(readResult.get(), 5u);
        EXPECT_EQ(std::string(boost::asio::buffers_begin(input.data()), boost::asio::buffers_end(input.data())),
                  "hello");
        // Both ends are shut down before the next iteration replaces server.
        runOn(tlsClient->getIOService(), [&] { tlsClient->shutdown(); });
        runOn(server->getIOService(), [&] { server->shutdown(); });
    }
}

// In the client role the peer's certificate must be trusted and carry the host name.
TEST_F(SSLTransportTest, ClientRoleRejectsUntrustedOrMismatchedCertificates) {
    const auto otherAuthority = TestCertificate::authority("Another CA");
    ssl::context trustsOther{ssl::context::tls_client};
    trustsOther.add_certificate_authority(boost::asio::buffer(otherAuthority.certificatePem()));
    struct Row {
        const char* name;
        ssl::context* context;
        std::string hostName;
        bool ok;
    };
    // Only the first row is both issued by a trusted authority and matching the host name; the
    // other rows fail on the name or on the issuer.
    const Row rows[] = {
        {"trusted and matching", &clientContext, "localhost", true},
        {"trusted, other name", &clientContext, "other.test", false},
        {"untrusted issuer", &trustsOther, "localhost", false},
    };
    for (const auto& row : rows) {
        logs.clear();
        const auto [ok, ec] = clientHandshake(*row.context, row.hostName);
        EXPECT_EQ(ok, row.ok) << row.name << ": " << ec.message();
        if (row.ok) {
            continue;
        }
        // A rejection is reported in the SSL category. The error reason is the message prefixed
        // with "SSLTransport: ", and exactly one warning is logged.
        EXPECT_EQ(ec.category(), boost::asio::error::get_ssl_category()) << row.name;
        EXPECT_EQ(lastClientReasons, std::vector<std::string>{"SSLTransport: " + ec.message()}) << row.name;
        EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, "SSLTransport::handle_handshake Error was: '" + ec.message()),
                  1u)
            << row.name << "\n"
            << logs.dump();
    }
}

TEST_F(SSLTransportTest, EmptyHostNameSendsNoServerName) {
    acceptTls();
    const auto tlsClient = clientTransport(clientContext);
    StartReport serverReport;
    StartReport clientReport;
    start(server, serverReport);
    // An empty host name makes the client send no server name, so the server's SSL_get_servername
    // below returns null.
    start(tlsClient, clientReport, "");
    auto result = serverReport.outcome.get_future();
    ASSERT_TRUE(waitFor(result));
    ASSERT_TRUE(waitFor(clientReport.outcome.get_future()));
    ASSERT_TRUE(result.get().first);
    EXPECT_EQ(runOn(server->getIOService(),
                    [&] { return SSL_get_servername(server->sslStream().native_handle(), TLSEXT_NAMETYPE_host_name); }),
              nullptr);
}

TEST_F(SSLTransportTest, APlainTcpClientFailsTheHandshakeWithAWarning) {
    acceptTls();
    StartReport report;
    start(server, report);
    // Plain HTTP bytes are sent where a ClientHello is expected, so the handshake fails with an
    // error that is not treated as graceful.
    quenmark::test::writeBytes(clientIo, *client, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto result = report.outcome.get_future();
    ASSERT_TRUE(waitFor(result));
    const auto [ok, ec] = result.get();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(server->isConnected());
    EXPECT_EQ(report.reasons(), std::vector<std::string>{"SSLTransport: " + ec.message()});
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL,
                         server->getLogPrefix() + "SSLTransport::handle_handshake Error was: '" + ec.message() + "'"),
              1u)
        << logs.dump();
    // On failure the error signal comes before the callback reports false.
    EXPECT_EQ(report.get(), (std::vector<std::string>{"error signal", "callback false"}));
}

TEST_F(SSLTransportTest, AClientThatLeavesWithoutHandshakeIsNotLogged) {
    acceptTls();
    StartReport report;
    start(server, report);
    // The client closes before sending any bytes. The start still fails, but it emits an error
    // signal with an empty reason and logs nothing.
    client->close();
    auto result = report.outcome.get_future();
    ASSERT_TRUE(waitFor(result));
    EXPECT_FALSE(result.get().first);
    EXPECT_EQ(report.reasons(), std::vector<std::string>{""});
    EXPECT_EQ(report.callbacks, 1);
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

// The client sends its hello, sees the server's answer begin, and leaves.
TEST_F(SSLTransportTest, AClientLeavingMidHandshakeEndsTheStart) {
    struct Row {
        const char* name;
        bool reset;
    };
    for (const auto& row : {Row{"close", false}, Row{"reset", true}}) {
        logs.clear();
        acceptTls();
        StartReport report;
        start(server, report);
        // writeBytes returns an error_code, so a false value means every byte was written.
        ASSERT_FALSE(quenmark::test::writeBytes(clientIo, *client, clientHello())) << row.name;
        // The 5 bytes read are the header of the first record of the server's reply, which shows
        // the handshake has started.
        ASSERT_EQ(quenmark::test::readBytes(clientIo, *client, 5).size(), 5u) << row.name;  // a record header
        if (row.reset) {
            // A linger of zero seconds makes close send a reset instead of a FIN.
            client->set_option(boost::asio::socket_base::linger(true, 0));
            client->close();
        } else {
            // Leave with a FIN; closing with the server's answer unread would send a reset.
            client->shutdown(ip::tcp::socket::shutdown_send);
        }
        auto result = report.outcome.get_future();
        ASSERT_TRUE(waitFor(result)) << row.name;
        const auto [ok, ec] = result.get();
        EXPECT_FALSE(ok) << row.name;
        if (row.reset) {
            // A reset reaches the server as connection_reset. It is reported as a reason, but it
            // is logged only at debug level as a graceful close.
            EXPECT_EQ(ec, boost::asio::error::connection_reset) << row.name;
            EXPECT_EQ(report.reasons(), std::vector<std::string>{"SSLTransport: " + ec.message()}) << row.name;
            EXPECT_EQ(
                logs.count(log4cplus::DEBUG_LOG_LEVEL,
                           server->getLogPrefix() + "Connection closed gracefully( SSLTransport::handle_handshake )."),
                1u)
                << row.name << "\n"
                << logs.dump();
        } else {
            // A FIN in the middle of a handshake gives an empty reason and no log at all, the same
            // as a client that leaves before the handshake.
            EXPECT_EQ(report.reasons(), std::vector<std::string>{""}) << row.name << ": " << ec.message();
            EXPECT_TRUE(logs.events().empty()) << row.name << "\n" << logs.dump();
        }
    }
}

TEST_F(SSLTransportTest, ACipherListThatSelectsNothingWarnsOnceAtConstruction) {
    // The cipher list is applied when the transport is built, so the warning appears before any
    // start.
    acceptTls(Listen::V4, "NO-SUCH-CIPHER");
    EXPECT_EQ(
        logs.count(log4cplus::WARN_LOG_LEVEL,
                   server->getLogPrefix() + "SSL_set_cipher_list returned 0, which means no cipher was selected!"),
        1u)
        << logs.dump();
    logs.clear();
    // A list that selects a cipher and an empty list both build without warnings.
    acceptTls(Listen::V4, "ECDHE-ECDSA-AES128-GCM-SHA256");
    acceptTls(Listen::V4, "");
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

// close_notify goes out and the socket closes at once, without waiting for the peer's answer.
TEST_F(SSLTransportTest, ShutdownClosesWithoutWaitingForThePeer) {
    acceptTls();
    StartReport report;
    start(server, report);
    // TlsClient completes its side of the handshake on the test thread, trusting authority, while
    // the server finishes its start on its own context.
    quenmark::test::TlsClient peer(std::move(*client), &authority);
    ASSERT_FALSE(peer.handshakeError());
    auto result = report.outcome.get_future();
    ASSERT_TRUE(waitFor(result));

    runOn(server->getIOService(), [&] { server->shutdown(); });
    // isConnected is polled because the state can change on the server's context after runOn has
    // returned.
    EXPECT_TRUE(waitUntil([&] { return !server->isConnected(); }));
    EXPECT_FALSE(runOn(server->getIOService(), [&] { return server->socket().is_open(); }));
    // The peer sees a clean TLS end of stream: close_notify arrived before the TCP close.
    EXPECT_EQ(peer.readToEnd().second, boost::asio::error::eof);
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, ""), 0u) << logs.dump();
}

// Only close_notify goes out: the peer sees a clean end of stream, and what it
// sends afterwards is still read.
TEST_F(SSLTransportTest, ShutdownSendEndsThePeersStreamAndKeepsReading) {
    acceptTls();
    StartReport report;
    start(server, report);
    quenmark::test::TlsClient peer(std::move(*client), &authority);
    ASSERT_FALSE(peer.handshakeError());
    ASSERT_TRUE(waitFor(report.outcome.get_future()));

    std::promise<error_code> sendEnded;
    // Only the sending side ends; the handler reports whether close_notify was written.
    runOn(server->getIOService(),
          [&] { server->async_shutdownSend([&](const error_code& ec, std::size_t) { sendEnded.set_value(ec); }); });
    auto ended = sendEnded.get_future();
    ASSERT_TRUE(waitFor(ended));
    EXPECT_FALSE(ended.get());
    const auto seen = peer.sendWhileReadingToEnd("abc");
    // The peer receives no data before the end of the stream. Its own "abc" is still sent after
    // that end.
    EXPECT_EQ(seen.received, "");
    EXPECT_EQ(seen.end, boost::asio::error::eof);
    EXPECT_FALSE(seen.sent);

    char text[3] = {};
    std::promise<std::pair<error_code, std::size_t>> read;
    runOn(server->getIOService(), [&] {
        // An exact read of 3 bytes into a plain buffer shows that the server still reads after its
        // sending side has ended.
        server->async_read(boost::asio::buffer(text), 3, [&](const error_code& ec, std::size_t n) {
            read.set_value({ec, n});
        });
    });
    auto result = read.get_future();
    ASSERT_TRUE(waitFor(result));
    EXPECT_EQ(result.get(), std::make_pair(error_code(), std::size_t{3}));
    EXPECT_EQ(std::string(text, 3), "abc");
}

TEST_F(SSLTransportTest, ShutdownDuringTheHandshakeAbortsIt) {
    acceptTls();
    StartReport report;
    start(server, report);
    // Shutdown is issued while the handshake is still waiting for the client, which has sent
    // nothing.
    runOn(server->getIOService(), [&] { server->shutdown(); });
    auto result = report.outcome.get_future();
    ASSERT_TRUE(waitFor(result));
    const auto [ok, ec] = result.get();
    EXPECT_FALSE(ok);
    // The aborted handshake completes with operation_aborted, which counts as a graceful close:
    // the reason is reported, but the log entry is only at debug level.
    EXPECT_EQ(ec, boost::asio::error::operation_aborted);
    EXPECT_EQ(report.reasons(), std::vector<std::string>{"SSLTransport: " + ec.message()});
    EXPECT_EQ(logs.count(log4cplus::DEBUG_LOG_LEVEL,
                         server->getLogPrefix() + "Connection closed gracefully( SSLTransport::handle_handshake )."),
              1u)
        << logs.dump();
    EXPECT_FALSE(runOn(server->getIOService(), [&] { return server->socket().is_open(); }));
}

TEST_F(SSLTransportTest, TakesOverTheSocketOfAPlainTransport) {
    // A null plain transport is refused when the object is built.
    EXPECT_THROW(SSLTransport(pool.next(), serverContext, std::shared_ptr<TcpTransport>(), true, nullptr, ""),
                 std::invalid_argument);

    // The plain transport and the SSL transport that takes over its socket share one context.
    auto& context = pool.next();
    const auto plain = std::make_shared<TcpTransport>(context, nullptr);
    // The plain transport's socket is connected first; the SSL transport is then built over it and
    // handshakes on that connection.
    connectClient(plain->socket());
    server = std::make_shared<SSLTransport>(context, serverContext, plain, true, nullptr, "");
    const auto tlsClient = clientTransport(clientContext);
    StartReport serverReport;
    StartReport clientReport;
    start(server, serverReport);
    start(tlsClient, clientReport, "localhost");
    auto result = serverReport.outcome.get_future();
    ASSERT_TRUE(waitFor(result));
    ASSERT_TRUE(waitFor(clientReport.outcome.get_future()));
    EXPECT_TRUE(result.get().first);
}

// TLS over a Unix socket pair: once its send buffer is full, the socket
// refuses even the few bytes of a close_notify, where TCP may still fit a
// small record into a queued segment.
class SSLTransportFullSocketTest : public SSLTransportTest {
protected:
    /// A server-role transport over one end of the pair, its handshake done with the peer over the other.
    void connectPair() {
        // socketpair fills ends with two connected descriptors, and -1 marks them as unset until
        // then.
        int ends[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        const int smallest = 1;  // raised by the kernel to its minimum
        ASSERT_EQ(::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
        auto& context = pool.next();
        ip::tcp::socket serverSide(context);
        // The Unix descriptors are wrapped in tcp sockets so the transport's socket type can hold
        // them. The protocol only labels the descriptor for asio, and reads and writes still go
        // through the Unix socket.
        serverSide.assign(ip::tcp::v4(), ends[0]);
        ip::tcp::socket peerSide(clientIo);
        peerSide.assign(ip::tcp::v4(), ends[1]);
        server = std::make_shared<SSLTransport>(context, serverContext, std::move(serverSide), true, nullptr, "");
        start(server, report);
        // The peer runs its handshake on the test thread while the server's start completes on its
        // context, and connectPair waits for both.
        peer = std::make_unique<TlsClient>(std::move(peerSide), &authority);
        ASSERT_FALSE(peer->handshakeError());
        ASSERT_TRUE(waitFor(report.outcome.get_future()));
    }

    /// Writes one-byte records, each completed, until the server's send buffer is full; the bytes written.
    std::string fillSendBuffer() {
        // The descriptor is read once and then queried with getsockopt and ioctl directly from the
        // test thread.
        const int fd = runOn(server->getIOService(), [&] { return server->socket().native_handle(); });
        int sendBuffer = 0;
        socklen_t size = sizeof sendBuffer;
        EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size), 0);
        std::string written;
        // A send is refused once what the socket holds (SIOCOUTQ) reaches its buffer size.
        for (int queued = 0; queued < sendBuffer && written.size() < 100000; ::ioctl(fd, SIOCOUTQ, &queued)) {
            // Bytes cycle from 'a' to 'z' so the peer can compare what it received in order; for
            // example, after 27 bytes the next byte is 'b'.
            const std::string byte(1, static_cast<char>('a' + written.size() % 26));
            std::promise<error_code> done;
            runOn(server->getIOService(), [&] {
                // Each one-byte write is awaited before the next one, so at most one record is
                // waiting and every counted byte has been accepted by the socket.
                server->async_write(std::make_shared<WriteBuffers>(byte, 0, IoHandler()),
                                    [&](const error_code& ec, std::size_t) { done.set_value(ec); });
            });
            auto result = done.get_future();
            // A write that fails or does not complete in time ends the fill and fails the test.
            if (!waitFor(result) || result.get()) {
                ADD_FAILURE() << "a write did not complete after " << written.size() << " bytes";
                break;
            }
            written += byte;
        }
        return written;
    }

    StartReport report;
    std::unique_ptr<TlsClient> peer;
};

// The socket closes once close_notify is out, so a peer that reads late still sees a clean end.
TEST_F(SSLTransportFullSocketTest, CloseNotifyWaitsForRoomOnTheSocket) {
    connectPair();
    const std::string written = fillSendBuffer();
    // The buffer is full, so close_notify cannot go out until the peer reads.
    runOn(server->getIOService(), [&] { server->shutdown(); });

    const auto [received, end] = peer->readToEnd();
    // Reading frees room in the buffer. close_notify then follows the data, so the peer receives
    // every byte and then a clean eof.
    EXPECT_EQ(received, written);
    EXPECT_EQ(end, boost::asio::error::eof) << end.message();
    EXPECT_TRUE(waitUntil([&] { return !server->isConnected(); }));
    EXPECT_FALSE(logs.contains("No room for close_notify")) << logs.dump();
}

TEST_F(SSLTransportFullSocketTest, APeerThatLeavesNoRoomIsClosedWithoutCloseNotifyAfterTheWait) {
    connectPair();
    const std::string written = fillSendBuffer();
    // The prefix is saved now because server is reset below.
    const std::string prefix = server->getLogPrefix();
    // A short wait keeps the test fast, because this peer does not read until after the transport
    // has given up.
    server->setCloseNotifyWait(std::chrono::milliseconds(200));
    runOn(server->getIOService(), [&] { server->shutdown(); });
    // The weak pointer shows when the last reference is released once the test's own reference is
    // dropped.
    const std::weak_ptr<SSLTransport> released = server;
    server.reset();

    EXPECT_TRUE(waitUntil([&] { return released.expired(); }));
    EXPECT_EQ(
        logs.count(log4cplus::DEBUG_LOG_LEVEL, prefix + "No room for close_notify on the socket: closing without it."),
        1u)
        << logs.dump();
    // Every byte written before the shutdown is still delivered.
    const auto [received, end] = peer->readToEnd();
    EXPECT_EQ(received, written);
    // Without close_notify the peer sees stream_truncated after the data instead of eof.
    EXPECT_EQ(end, boost::asio::ssl::error::stream_truncated) << end.message();
}

}  // namespace
