#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/connection/BodyBudget.hpp"
#include "common/connection/HttpConnection.hpp"
#include "common/connection/HttpProcessor.hpp"
#include "common/transport/SocketTransport.hpp"
#include "tests/support/LoopbackFixture.hpp"
#include "tests/support/TestCertificate.hpp"
#include "tests/support/TlsClient.hpp"

namespace quenmark::test {

/// The stream under a connection in a test.
enum class Wire { Tcp, Tls };

/// "Tcp" or "Tls", for the names of parameterised tests.
std::string wireName(const ::testing::TestParamInfo<Wire>& info);
/// Prints "Tcp" or "Tls".
void PrintTo(Wire wire, std::ostream* out);

/// One call of the data callback: the unread bytes it was offered and what it read.
struct DataCall {
    std::size_t length;
    std::string read;
    std::size_t clientBytesRead;  // what the client had read by then
};

/// Reads from the data of one callback call into read; returns whether the connection reads on.
using DataReader = std::function<bool(std::istream& data, std::size_t length, std::string& read)>;

/// Reads all the data and asks for more.
bool readAll(std::istream& data, std::size_t length, std::string& read);

/// Switches "/ws" requests that ask for it to WebSocket mode and "/chunked"
/// requests with chunked transfer coding to chunked mode (anything else gets
/// 400). The data callback runs reader, records the call and, with echo,
/// writes what it read back as binary frames of at most echoFrameSize bytes
/// (0: one frame), each a write of its own. It holds the connection weakly, as
/// callbacks must. Set reader, echo and echoFrameSize before the upgrade.
class UpgradeProcessor : public http::HttpProcessor {
public:
    bool processRequest(const http::HttpRequest& request, http::HttpResponse& response, std::istream& body,
                        std::shared_ptr<transport::HttpConnection>& connection) override;

    /// The calls so far.
    std::vector<DataCall> calls();
    /// The number of calls so far.
    std::size_t callCount();

    DataReader reader = readAll;
    bool echo = false;
    std::size_t echoFrameSize = 0;
    std::atomic<std::size_t> clientBytesRead{0};

private:
    transport::HttpConnection::DataCallback callback(const std::shared_ptr<transport::HttpConnection>& connection);

    std::mutex mutex;
    std::vector<DataCall> seen;
};

/// An HttpConnection that prepares nothing.
class PlainHttpConnection : public transport::HttpConnection {
public:
    using HttpConnection::HttpConnection;

    /// What the write queue keeps, as the connection counts it against its bound; on its context.
    std::size_t queuedBytes() const noexcept { return queuedWriteBytes(); }

protected:
    void prepareResponse(http::HttpResponse& /*response*/) override {}
};

/// What a client saw that sent without reading until the connection stopped reading.
struct UnreadOutput {
    bool paused = false;   // the connection stopped reading before the client had sent everything
    std::string received;  // read once it had stopped, while the rest was sent
    bool sentAll = false;  // the rest went out too
};

/// Something a test does to a connection, as a row of a table.
using ConnectionStep = std::function<void(const std::shared_ptr<transport::HttpConnection>&)>;

/// Read limits of a connection under test.
struct UpgradeLimits {
    bool on = true;
    std::size_t maxHeader = 1024;
    std::size_t maxPayload = 1024 * 1024;
};

/// A connection over TCP or TLS on loopback, its client end on the test
/// thread, and an UpgradeProcessor. Set wire, deadlines and budget before
/// connect.
class UpgradeFixture : public LoopbackFixture {
protected:
    /// A started connection; beforeStart runs once the sockets are connected, before the transport starts.
    std::shared_ptr<PlainHttpConnection> connect(UpgradeLimits limits = {},
                                                 const std::function<void()>& beforeStart = {});
    /// A new server transport for wire, its socket not yet connected.
    void makeTransport();
    /// A connection over transport, whose socket is connected, started like connect's.
    std::shared_ptr<PlainHttpConnection> start(UpgradeLimits limits = {},
                                               const std::function<void()>& beforeStart = {});
    /// Connects (beforeStart as for connect), upgrades to WebSocket and reads the 101 answer.
    std::shared_ptr<PlainHttpConnection> openWebSocket(UpgradeLimits limits = {},
                                                       const std::function<void()>& beforeStart = {});
    /// Connects (beforeStart as for connect), upgrades to chunked transfer and reads the 200 answer.
    std::shared_ptr<PlainHttpConnection> openChunked(UpgradeLimits limits = {},
                                                     const std::function<void()>& beforeStart = {});

    /// Sends data from the client.
    void send(const std::string& data);
    /// Ends the client's sending side: a FIN, or close_notify over TLS.
    void endSending();
    /// Sends data one byte at a time, each once the connection has taken the one before.
    void sendByteByByte(const std::string& data);
    /// Reads exactly n bytes at the client; fewer when the stream ends or time runs out.
    std::string receive(std::size_t n);
    /// Reads at the client until the connection ends the stream.
    std::pair<std::string, boost::system::error_code> receiveToEnd();
    /// Waits until the connection has taken every byte the client sent.
    bool drained();
    /// Makes the socket buffers of both ends small, so that little of what one end writes fits in them; call
    /// from connect's beforeStart.
    void shrinkSocketBuffers();
    /// Over TCP: sends data without reading until the connection has stopped reading; the bytes sent by then,
    /// nothing when it had not stopped before all of data was sent.
    std::optional<std::size_t> sendUntilReadingStops(const std::shared_ptr<transport::HttpConnection>& connection,
                                                     const std::string& data);
    /// The step that sends data (which must outlive it) without reading until the connection stops reading (over
    /// TCP), and expects it to.
    ConnectionStep stopReadingWith(const std::string& data);
    /// Over TCP: sends data without reading until the connection has stopped reading, then reads n bytes while
    /// it sends the rest.
    UnreadOutput sendWithoutReading(const std::shared_ptr<transport::HttpConnection>& connection,
                                    const std::string& data, std::size_t n);

    Wire wire = Wire::Tcp;
    transport::HttpConnection::Deadlines deadlines;  // the real ones unless a test shortens them
    std::shared_ptr<transport::BodyBudget> budget;   // the process-wide one unless a test sets one
    std::shared_ptr<UpgradeProcessor> processor = std::make_shared<UpgradeProcessor>();
    std::shared_ptr<transport::SocketTransport> transport;

private:
    const TestCertificate certificate = TestCertificate::selfSigned();
    boost::asio::ssl::context serverContext{boost::asio::ssl::context::tls_server};
    bool serverContextReady = false;
    std::unique_ptr<TlsClient> tlsClient;
};

/// True once connection has closed because the named deadline ran out, within kMaxTestWait.
bool closedAtDeadline(const transport::HttpConnection& connection, const std::string& deadline);

/// The upgrade request of RFC 6455's example ("dGhlIHNhbXBsZSBub25jZQ==").
extern const std::string kWebSocketUpgrade;
/// Its exact 101 answer.
extern const std::string kWebSocketAnswer;
/// A request that switches to chunked transfer.
extern const std::string kChunkedUpgrade;
/// Its exact answer.
extern const std::string kChunkedAnswer;

/// A client frame: FIN and opcode in first, the payload, masked with "\x37\xfa\x21\x3d" unless masked is false.
std::string clientFrame(std::uint8_t first, const std::string& payload, bool masked = true);
/// The frame the connection writes: FIN set, not masked.
std::string serverFrame(std::uint8_t opcode, const std::string& payload);

}  // namespace quenmark::test
