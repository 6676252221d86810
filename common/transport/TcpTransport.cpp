/*
 * Implements the plain TCP transport, whose stream is the socket, so start has no handshake and
 * reports success at once. shutdown closes both directions and the socket and logs failures
 * instead of returning them. async_shutdownSend half-closes and reports through a posted handler.
 */
#include "common/transport/TcpTransport.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <boost/asio/post.hpp>

namespace quenmark::transport {

namespace {

log4cplus::Logger& logger() {
    // Function-local static: created on first use, with thread-safe initialization.
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("TcpTransport");
    return instance;
}

}  // namespace

TcpTransport::TcpTransport(boost::asio::io_context& io, std::shared_ptr<authentication::AuthInfo> authInfo)
    : StreamTransport(io, std::move(authInfo), io) {}

void TcpTransport::start(StartCallback onStarted, const std::string& /*hostName*/) {
    LOG4CPLUS_TRACE(logger(), getLogPrefix() << "Socket connected ...");
    setConnected(true);
    if (onStarted) {
        onStarted(true, boost::system::error_code(0, boost::system::generic_category()));
    }
    connectedSignal();
}

void TcpTransport::shutdown() {
    // A socket that was never opened or is already closed is only marked disconnected.
    if (stream().is_open()) {
        boost::system::error_code ec;
        stream().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        if (ec) {
            LOG4CPLUS_ERROR(logger(), getLogPrefix()
                                          << "Got error '" << ec.message() << "' while shutting down the socket.");
        }
        // Close runs even when shutdown failed, for instance because the peer has already gone.
        stream().close(ec);
        if (ec) {
            LOG4CPLUS_ERROR(logger(), getLogPrefix() << "Got error '" << ec.message() << "' while closing the socket.");
        }
    }
    setConnected(false);
}

void TcpTransport::async_shutdownSend(IoHandler handler) {
    boost::system::error_code ec;
    stream().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    // Posted so the handler runs after this call returns; owner keeps the transport alive
    // meanwhile.
    boost::asio::post(getIOService(),
                      [owner = shared_from_this(), handler = std::move(handler), ec] { handler(ec, 0); });
}

boost::asio::ip::tcp::socket& TcpTransport::socket() { return stream(); }

}  // namespace quenmark::transport
