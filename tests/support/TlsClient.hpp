#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quenmark::test {

class TestCertificate;
struct SentWhileReading;

/// What came back for one GET; status 0 when no whole response came in time.
struct HttpsResponse {
    int status = 0;
    std::string head;
    std::string body;
};

/// The client end of a TLS connection for tests: it connects and runs the
/// handshake when made, then sends and reads on the calling thread, each wait
/// bounded by kMaxTestWait. With an authority the server's certificate must
/// be issued by it for the name "localhost"; without one it is not checked.
class TlsClient {
public:
    /// Connects to address ("127.0.0.1", "::1") and port and runs the handshake, at securityLevel when given
    /// (an old client takes weaker keys).
    TlsClient(const std::string& address, std::uint16_t port, const TestCertificate* authority = nullptr,
              std::optional<int> securityLevel = std::nullopt);
    /// Runs the handshake over a socket that is already connected (also one end of a Unix socket pair).
    explicit TlsClient(boost::asio::ip::tcp::socket socket, const TestCertificate* authority = nullptr);
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    /// Why the connect or the handshake failed; no error when the handshake completed.
    boost::system::error_code handshakeError() const noexcept { return handshakeResult; }
    /// Sends request and reads one response: the header block, then at least its Content-Length of body
    /// (all that had arrived with it); "" when no header block came.
    std::string exchange(const std::string& request);
    /// Sends data; the error (would_block when time ran out).
    boost::system::error_code send(const std::string& data);
    /// Sends "GET target" and reads one response.
    HttpsResponse get(const std::string& target);
    /// Sends close_notify and goes on reading: the server sees the end of the client's stream.
    boost::system::error_code endSending();
    /// Reads exactly n bytes; fewer when the server ends the stream or time runs out.
    std::string read(std::size_t n);
    /// Reads until the server ends the stream: the bytes and the final error (would_block when time ran out).
    std::pair<std::string, boost::system::error_code> readToEnd();
    /// Sends data and meanwhile reads until the server ends the stream (see sendWhileReadingToEnd in Loopback).
    SentWhileReading sendWhileReadingToEnd(const std::string& data);
    /// Waits until the server ends the connection; true when it did in time.
    bool closedByServer();
    /// The number of certificates the server sent.
    int peerCertificateCount();

private:
    void handshake(bool verify);
    std::string readHead();
    std::string takeBuffered(std::size_t most);

    boost::asio::io_context io;
    boost::asio::ssl::context context;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
    boost::asio::streambuf input;
    boost::system::error_code handshakeResult;
};

/// One GET to 127.0.0.1:port on a new connection; status 0 when it could not connect or no response came.
HttpsResponse httpsGet(std::uint16_t port, const std::string& target);

}  // namespace quenmark::test
