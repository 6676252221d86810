/*
 * Runs TLS over TCP on top of StreamTransport. Each constructor gets a socket (new, given, or
 * taken from a TcpTransport), moves it onto io, and applies an optional cipher list. start sets
 * SNI and, for a client, peer-name verification, then runs the handshake; handle_handshake reports
 * the outcome through signals and finishStart. shutdown sends close_notify, bounded by
 * closeNotifyTimer, and closes the socket without waiting for the peer's reply. Handlers capture
 * self() so the transport stays alive while operations are pending.
 */
#include "common/transport/SSLTransport.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include "common/transport/GracefulClose.hpp"
#include "common/transport/TcpTransport.hpp"
#include "common/transport/WriteBuffers.hpp"

namespace quenmark::transport {

namespace {

log4cplus::Logger& logger() {
    // A function-local static, so the logger is fetched once, on first use.
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("SSLTransport");
    return instance;
}

// A socket runs its operations on the context it was made on; one made on
// another context moves its descriptor over, so that the transport's handlers
// all run on io.
boost::asio::ip::tcp::socket onContext(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket) {
    // A socket already on io is returned unchanged, and a closed one is replaced by a fresh socket
    // on io. Otherwise release() detaches the descriptor, and it is rebuilt on io with the
    // protocol read from its local endpoint.
    if (&socket.get_executor().context() == &io) {
        return socket;
    }
    if (!socket.is_open()) {
        return boost::asio::ip::tcp::socket(io);
    }
    const auto protocol = socket.local_endpoint().protocol();
    return boost::asio::ip::tcp::socket(io, protocol, socket.release());
}

boost::asio::ip::tcp::socket takeSocket(boost::asio::io_context& io, const std::shared_ptr<TcpTransport>& transport) {
    // A null transport throws instead of being dereferenced. The socket is moved out of the given
    // TcpTransport.
    if (!transport) {
        throw std::invalid_argument("SSLTransport: no TcpTransport to take the socket from");
    }
    return onContext(io, std::move(transport->socket()));
}

}  // namespace

// This form starts with an unconnected socket on io.
SSLTransport::SSLTransport(boost::asio::io_context& io, boost::asio::ssl::context& ctx, bool isServer,
                           std::shared_ptr<authentication::AuthInfo> authInfo, std::string ciphers)
    : StreamTransport(io, std::move(authInfo), boost::asio::ip::tcp::socket(io), ctx),
      cipherList(std::move(ciphers)),
      tlsContext(&ctx),
      serverRole(isServer),
      closeNotifyTimer(io) {
    applyCiphers();
}

SSLTransport::SSLTransport(boost::asio::io_context& io, boost::asio::ssl::context& ctx,
                           boost::asio::ip::tcp::socket socket, bool isServer,
                           std::shared_ptr<authentication::AuthInfo> authInfo, std::string ciphers)
    : StreamTransport(io, std::move(authInfo), onContext(io, std::move(socket)), ctx),
      cipherList(std::move(ciphers)),
      tlsContext(&ctx),
      serverRole(isServer),
      closeNotifyTimer(io) {
    applyCiphers();
}

SSLTransport::SSLTransport(boost::asio::io_context& io, boost::asio::ssl::context& ctx,
                           std::shared_ptr<TcpTransport> transport, bool isServer,
                           std::shared_ptr<authentication::AuthInfo> authInfo, std::string ciphers)
    : StreamTransport(io, std::move(authInfo), takeSocket(io, transport), ctx),
      cipherList(std::move(ciphers)),
      tlsContext(&ctx),
      serverRole(isServer),
      closeNotifyTimer(io) {
    applyCiphers();
}

void SSLTransport::applyCiphers() {
    // An empty list keeps the context's default ciphers.
    if (cipherList.empty()) {
        return;
    }
    if (SSL_set_cipher_list(stream().native_handle(), cipherList.c_str()) == 0) {
        // The queued OpenSSL error is cleared so that a later, unrelated OpenSSL call does not
        // report it.
        ERR_clear_error();
        LOG4CPLUS_WARN(logger(), getLogPrefix()
                                     << "SSL_set_cipher_list returned 0, which means no cipher was selected!");
    }
}

void SSLTransport::start(StartCallback onStarted, const std::string& hostName) {
    // Without a host name, no SNI or name check is set up and the handshake goes ahead. A failed
    // SNI call is only logged.
    bool peerNameSet = true;
    if (!hostName.empty()) {
        if (SSL_set_tlsext_host_name(stream().native_handle(), hostName.c_str()) != 1) {
            LOG4CPLUS_ERROR(logger(), getLogPrefix()
                                          << "SSL_set_tlsext_host_name failed with error nr: " << ERR_get_error()
                                          << "' while setting hostname on ssl connection.");
        }
        // For a server the || skips requirePeerName, so only a client's failure to set the
        // expected name stops the start.
        peerNameSet = serverRole || requirePeerName(hostName);
    }
    // The callback is stored before any path that can complete it.
    keepStartCallback(std::move(onStarted));
    auto owner = self();
    if (!peerNameSet) {
        // Without the name check the client would trust any certificate: fail the start instead.
        boost::asio::post(getIOService(), [owner] { owner->handle_handshake(boost::asio::error::invalid_argument); });
        return;
    }
    const auto role = serverRole ? Stream::server : Stream::client;
    // The handler captures owner, which keeps this transport alive until the handshake completes.
    stream().async_handshake(role, [owner](const boost::system::error_code& ec) { owner->handle_handshake(ec); });
}

void SSLTransport::setStartDeadline(std::chrono::steady_clock::time_point deadline) {
    stream().setHandshakeDeadline(deadline);
}

bool SSLTransport::requirePeerName(const std::string& hostName) {
    // SSL_set1_host sets the name the certificate must match. SSL_set_verify then turns on peer
    // verification while keeping the current verify callback, so a certificate with another name
    // fails the handshake.
    if (SSL_set1_host(stream().native_handle(), hostName.c_str()) != 1) {
        LOG4CPLUS_ERROR(logger(), getLogPrefix() << "SSL_set1_host failed with error nr: " << ERR_get_error()
                                                 << " while setting the expected peer name '" << hostName << "'.");
        return false;
    }
    SSL_set_verify(stream().native_handle(), SSL_VERIFY_PEER, SSL_get_verify_callback(stream().native_handle()));
    return true;
}

void SSLTransport::handle_handshake(const boost::system::error_code& ec) {
    if (!ec) {
        LOG4CPLUS_TRACE(logger(), getLogPrefix() << "SSL handshake complete ...");
        boost::system::error_code optionError;
        // TCP_NODELAY is best effort; failing to set it does not fail the connection.
        socket().set_option(boost::asio::ip::tcp::no_delay(true), optionError);
        if (optionError) {
            LOG4CPLUS_DEBUG(logger(), getLogPrefix()
                                          << "Going on without TCP_NODELAY: '" << optionError.message() << "'");
        }
        // The order matters: the connected flag is set before connectedSignal fires, and
        // finishStart runs last.
        setConnected(true);
        connectedSignal();
        finishStart(true, ec);
        return;
    }
    setConnected(false);
    // End of stream or a cut-off TLS stream during the handshake raises errorSignal with empty
    // text.
    if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
        errorSignal("");  // the client connected and left: nothing to report
    } else if (ec == boost::asio::error::timed_out && stream().isPastHandshakeDeadline()) {
        // Expected by whoever set the deadline, and frequent in a flood of handshakes: no warning.
        LOG4CPLUS_DEBUG(logger(), getLogPrefix() << "TLS handshake past its deadline: no further handshake work.");
        errorSignal("SSLTransport: " + ec.message());
    } else {
        printError(ec, "SSLTransport::handle_handshake");
        errorSignal("SSLTransport: " + ec.message());
    }
    finishStart(false, ec);
}

bool SSLTransport::isGracefulCloseError(const boost::system::error_code& ec) const {
    // false: a broken pipe is not graceful on this transport.
    return isGracefulCloseCode(ec, false);
}

void SSLTransport::printError(const boost::system::error_code& ec, const std::string& context) {
    if (isGracefulCloseError(ec)) {
        LOG4CPLUS_DEBUG(logger(), getLogPrefix() << "Connection closed gracefully( " << context << " ).");
    } else {
        LOG4CPLUS_WARN(logger(), getLogPrefix() << context << " Error was: '" << ec.message() << "'");
    }
}

void SSLTransport::shutdown() {
    // While connected, three things run together: the TLS shutdown, the timer, and an empty write.
    if (isConnected()) {
        auto owner = self();
        stream().async_shutdown([owner](const boost::system::error_code& ec) { owner->sslShutdownHandler(ec); });
        // The empty write completes once close_notify is on the socket; its
        // handler closes the socket without waiting for the peer's. A peer
        // that leaves no room for the alert is not waited for long.
        closeNotifyTimer.expires_after(closeNotifyWait);
        closeNotifyTimer.async_wait([owner](const boost::system::error_code& ec) {
            // The timer closes the socket only if it expired without being cancelled and the
            // socket is still open.
            if (!ec && owner->socket().is_open()) {
                LOG4CPLUS_DEBUG(logger(), owner->getLogPrefix()
                                              << "No room for close_notify on the socket: closing without it.");
                owner->closeSocket();
            }
        });
        // The write carries no data and no handler of its own. It completes once the alert queued
        // by async_shutdown is on the socket.
        const auto flush = std::make_shared<utils::WriteBuffers>(std::string(), 0, IoHandler());
        async_write(flush,
                    [owner](const boost::system::error_code& ec, std::size_t) { owner->writeShutdownHandler(ec); });
        return;
    }
    if (!socket().is_open()) {
        return;
    }
    boost::system::error_code ec;
    // When not connected, pending operations are cancelled before the close; a cancel error is
    // logged and the close still runs.
    socket().cancel(ec);
    if (ec) {
        LOG4CPLUS_ERROR(logger(), getLogPrefix() << "Got error '" << ec.message() << "' while canceling the socket.");
    }
    closeSocket();
}

void SSLTransport::async_shutdownSend(IoHandler handler) {
    // Completes the handler with 0 bytes. owner keeps the transport alive until the shutdown
    // finishes.
    stream().async_shutdown(
        [owner = self(), handler = std::move(handler)](const boost::system::error_code& ec) { handler(ec, 0); });
}

void SSLTransport::writeShutdownHandler(const boost::system::error_code& /*ec*/) {
    // Cancelling the timer stops it from closing the socket a second time. The write's error is
    // ignored, because the socket is closed either way.
    closeNotifyTimer.cancel();
    if (socket().is_open()) {
        closeSocket();
    }
    setConnected(false);
}

// Runs when the peer's close_notify arrives or the shutdown fails; it only marks the transport
// disconnected.
void SSLTransport::sslShutdownHandler(const boost::system::error_code& /*ec*/) { setConnected(false); }

void SSLTransport::closeSocket() {
    boost::system::error_code ec;
    // Close errors are logged, not thrown, so the shutdown paths always carry on.
    socket().close(ec);
    if (ec) {
        LOG4CPLUS_ERROR(logger(), getLogPrefix() << "Got error '" << ec.message() << "' while closing the socket.");
    }
}

// The TCP layer under the TLS stream.
boost::asio::ip::tcp::socket& SSLTransport::socket() { return stream().next_layer(); }

SSLTransport::Stream& SSLTransport::sslStream() { return stream(); }

std::shared_ptr<SSLTransport> SSLTransport::self() {
    // Works only when this object is owned by a shared_ptr. The cast is needed because
    // shared_from_this comes from the base class.
    return std::static_pointer_cast<SSLTransport>(shared_from_this());
}

}  // namespace quenmark::transport
