#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "common/transport/StreamTransport.hpp"
#include "common/transport/TlsStream.hpp"

namespace quenmark::transport {

class TcpTransport;

/// The TLS transport: a TLS stream over a TCP socket, in the server or the
/// client role, with an optional per-connection cipher list. In the client
/// role a host name given to start is sent as SNI and the peer's certificate
/// must be valid for it.
class SSLTransport : public StreamTransport<TlsStream> {
public:
    /// The TLS stream over its TCP socket.
    using Stream = TlsStream;
    /// How long shutdown waits for room on the socket for close_notify before it closes without it.
    static constexpr std::chrono::seconds kCloseNotifyWait{5};

    /// Creates the stream on io; an empty cipher list keeps the context's list.
    SSLTransport(boost::asio::io_context& io, boost::asio::ssl::context& ctx, bool isServer,
                 std::shared_ptr<authentication::AuthInfo> authInfo, std::string ciphers);
    /// Runs the stream over an already connected socket.
    SSLTransport(boost::asio::io_context& io, boost::asio::ssl::context& ctx, boost::asio::ip::tcp::socket socket,
                 bool isServer, std::shared_ptr<authentication::AuthInfo> authInfo, std::string ciphers);
    /// Takes over the socket of a plain transport (throws std::invalid_argument when it is null).
    SSLTransport(boost::asio::io_context& io, boost::asio::ssl::context& ctx, std::shared_ptr<TcpTransport> transport,
                 bool isServer, std::shared_ptr<authentication::AuthInfo> authInfo, std::string ciphers);

    /// Starts the handshake; hostName (client role: also the name the certificate must carry) may be empty.
    void start(StartCallback onStarted, const std::string& hostName) override;
    /// From deadline on, the handshake does no more work (above all no signature) and fails with timed_out.
    void setStartDeadline(std::chrono::steady_clock::time_point deadline) override;
    /// Sends close_notify and closes the socket once it is out, without waiting for the peer's; once only.
    void shutdown() override;
    /// Replaces kCloseNotifyWait (for tests); call before shutdown.
    void setCloseNotifyWait(std::chrono::milliseconds wait) noexcept { closeNotifyWait = wait; }
    /// Sends close_notify; reads go on until the peer's close_notify (end of stream) arrives.
    void async_shutdownSend(IoHandler handler) override;
    /// The lowest-layer TCP socket.
    boost::asio::ip::tcp::socket& socket() override;

    /// The TLS stream.
    virtual Stream& sslStream();
    /// True for the errors that only mean that the peer or we ended the stream.
    virtual bool isGracefulCloseError(const boost::system::error_code& ec) const;
    /// DEBUG for a graceful close, else WARN with the error's text.
    virtual void printError(const boost::system::error_code& ec, const std::string& context);

protected:
    /// Completion of the empty write that follows close_notify: closes the socket.
    virtual void writeShutdownHandler(const boost::system::error_code& ec);
    /// Completion of the close_notify's send.
    virtual void sslShutdownHandler(const boost::system::error_code& ec);
    /// Completion of the handshake: reports the outcome by signal and start callback.
    virtual void handle_handshake(const boost::system::error_code& ec);

private:
    void applyCiphers();
    bool requirePeerName(const std::string& hostName);
    void closeSocket();
    std::shared_ptr<SSLTransport> self();

    std::string cipherList;
    // Only recorded: the stream keeps its own reference to the context.
    [[maybe_unused]] boost::asio::ssl::context* tlsContext;
    bool serverRole;
    // Bounds the wait of shutdown's empty write behind a close_notify that finds no room.
    boost::asio::steady_timer closeNotifyTimer;
    std::chrono::milliseconds closeNotifyWait = kCloseNotifyWait;
};

}  // namespace quenmark::transport
