#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <cstdint>
#include <string>

namespace quenmark::test {

/// What came back for one request; status 0 when no whole response came in time.
struct HttpsResponse {
    int status = 0;
    std::string head;
    std::string body;
};

/// A TLS client connection to 127.0.0.1:port that sends GET requests and
/// reads their responses (bodies by Content-Length), all on the calling
/// thread and bounded by kMaxTestWait. The server's certificate is not
/// checked: the tests trust the server they started.
class HttpsClient {
public:
    /// Connects and completes the TLS handshake; isConnected tells whether it did.
    explicit HttpsClient(std::uint16_t port);
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    /// True when the handshake completed.
    bool isConnected() const noexcept { return connected; }
    /// Sends "GET target" and reads one response.
    HttpsResponse get(const std::string& target);
    /// Waits until the server ends the connection; true when it did in time.
    bool closedByServer();

private:
    std::string readHead();

    boost::asio::io_context io;
    boost::asio::ssl::context context;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
    boost::asio::streambuf buffer;
    bool connected = false;
};

/// One GET on a new connection; status 0 when it could not connect or no response came.
HttpsResponse httpsGet(std::uint16_t port, const std::string& target);

}  // namespace quenmark::test
