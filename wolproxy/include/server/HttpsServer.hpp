#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "wolproxy/include/server/ClientShares.hpp"

namespace quenmark::boostutils {
class IOServicePool;
}
namespace quenmark::transport {
class Connection;
}
namespace quenmark::data::wolproxy {
class ServerConfig;
}

namespace quenmark::http {

/// Removes the UTF-8 byte order mark EF BB BF from the front of text when it
/// is there; false when text is shorter than 3 bytes, true otherwise.
bool stripUtf8Bom(std::string& text);

/// The service's TLS listener: listens on all IPv6 and IPv4 addresses of its
/// port and, for every client it accepts, starts the TLS handshake of a new
/// Connection (with its own HttpProcessorWOLProxy) on the I/O context of the
/// pool with the fewest handshakes in flight and registers the connection
/// with the application context. It closes a new connection at once instead
/// while the open connections or the handshakes in progress are at their
/// bound, and so it does with a client's new connection while that client
/// holds its share of either and half of that bound is taken. The acceptor
/// and its completions live on the I/O context given to the constructor,
/// which takes no connection while the pool has another; start and stop may
/// be called from any thread. Always owned by a shared_ptr.
class HttpsServer : public std::enable_shared_from_this<HttpsServer> {
public:
    /// Handshakes in progress (each holds about 60 kB and will cost a signature) above which a new connection is
    /// closed at once: with RSA-4096 one CPU signs them in about 3 s, well within the handshake deadline.
    static constexpr unsigned kMaxHandshakesInProgress = 512;
    /// Handshakes in progress of one client (one address) above which its new connection is closed at once
    /// while half of kMaxHandshakesInProgress are taken, so that no client can take the room from the others:
    /// a real client, even a proxy in front of many users, has a handful at once.
    static constexpr unsigned kMaxHandshakesPerClient = 32;
    /// Open connections (an idle one holds about 30 kB and a descriptor) above which a new connection is closed
    /// at once; lower where the descriptor limit leaves less (openConnectionBound).
    static constexpr unsigned kMaxOpenConnections = 16384;
    /// Descriptors kept for the service's own files and sockets when the open connections are bounded.
    static constexpr unsigned kReservedDescriptors = 128;
    /// Least share of the open connections one client may hold while half of them are taken; else 1/64 of them.
    static constexpr unsigned kMinOpenConnectionsPerClient = 16;

    /// Opens the listening socket and builds the TLS context from the current configuration and the
    /// three files (chainFile may be empty or name no file); throws boost::system::system_error ("open",
    /// "bind", "listen", "context") or, when a file cannot be used or a certificate of the set is below
    /// the security level that the configured cipher list gives every connection, std::runtime_error.
    HttpsServer(boost::asio::io_context& io, std::uint16_t port, const std::string& certFile,
                const std::string& keyFile, const std::string& chainFile, boostutils::IOServicePool* pool);
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;
    ~HttpsServer();

    /// Starts accepting clients.
    void start();
    /// Stops accepting clients and returns once no client can be taken on any more (2 s at most); the
    /// pending accept ends without a message.
    void stop();
    /// Prepares the next connection and starts one accept; runs on the acceptor's context.
    void start_accept();
    /// Completion of an accept: starts the connection (after stop: drops it) and accepts the next client.
    void handle_accept(std::shared_ptr<transport::Connection> connection, const boost::system::error_code& ec);
    /// Cancels the pending accept (and a pending retry) on the acceptor's context and waits for that (2 s at
    /// most); the socket stays open.
    void cancelAccept();
    /// The port the server listens on (the system's choice when constructed with 0).
    std::uint16_t getPort() const noexcept { return port; }
    /// Replaces kMaxHandshakesInProgress (for tests); call before start.
    void setMaxHandshakesInProgress(unsigned most) noexcept { handshakeBound.most = most; }
    /// Replaces kMaxHandshakesPerClient (for tests); call before start.
    void setMaxHandshakesPerClient(unsigned most) noexcept { handshakeBound.perClient = most; }
    /// Replaces the bound on open connections (for tests); call before start.
    void setMaxOpenConnections(unsigned most) noexcept { connectionBound.most = most; }
    /// Replaces a client's share of the open connections (for tests); call before start.
    void setMaxOpenConnectionsPerClient(unsigned most) noexcept { connectionBound.perClient = most; }

    /// The bound on open connections, and a client's share of it, in a process that may have descriptorLimit
    /// files open (the soft limit; RLIM_INFINITY for none): kMaxOpenConnections, but no more than the limit
    /// less kReservedDescriptors (at least 1), and 1/64 of that per client, but at least
    /// kMinOpenConnectionsPerClient.
    static ClientShares::Bound openConnectionBound(std::uint64_t descriptorLimit) noexcept;

    /// The file's bytes without a leading UTF-8 byte order mark; "" (with an ERROR line) when it cannot be read.
    static std::string loadFileStripBom(const std::string& path);

private:
    void openListener(std::uint16_t requestedPort);
    void configureTls(const data::wolproxy::ServerConfig& config);
    // Loads the set, and stops the start on one that no handshake under cipherList would serve.
    void loadCertificate(const std::string& certFile, const std::string& keyFile, const std::string& chainFile,
                         const std::string& cipherList);
    void cancelOnOwnThread();
    void admit(const std::shared_ptr<transport::Connection>& connection);
    void startConnection(const std::shared_ptr<transport::Connection>& connection);
    // Logs why the connection of client is closed.
    void logRefusal(const transport::Connection& connection, const boost::asio::ip::address& client,
                    const ClientShares::Refusal& refusal) const;
    // Accepts again after a delay; true for the first failure since a client was accepted.
    bool retryAccept();

    boostutils::IOServicePool* pool;
    boost::asio::io_context& io;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::ssl::context sslContext;
    std::uint16_t port;
    boost::asio::steady_timer retryTimer;
    // Both read and written on io's thread only.
    bool stopped = false;   // set by cancelAccept
    bool retrying = false;  // a delayed retry has been logged and no client accepted since
    ClientShares::Bound connectionBound;
    ClientShares::Bound handshakeBound{kMaxHandshakesInProgress, kMaxHandshakesPerClient};
    ClientShares shares;
};

}  // namespace quenmark::http
