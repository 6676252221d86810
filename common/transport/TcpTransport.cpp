#include "common/transport/TcpTransport.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "common/transport/StreamOperations.hpp"

namespace quenmark::transport {

namespace {

log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("TcpTransport");
    return instance;
}

}  // namespace

TcpTransport::TcpTransport(boost::asio::io_context& io, std::shared_ptr<authentication::AuthInfo> authInfo)
    : SocketTransport(io, std::move(authInfo)), tcpSocket(io) {}

void TcpTransport::start(StartCallback onStarted, const std::string& /*hostName*/) {
    LOG4CPLUS_TRACE(logger(), getLogPrefix() << "Socket connected ...");
    setConnected(true);
    if (onStarted) {
        onStarted(true, boost::system::error_code(0, boost::system::generic_category()));
    }
    connectedSignal();
}

void TcpTransport::cancel(boost::system::error_code& ec) { tcpSocket.cancel(ec); }

void TcpTransport::shutdown() {
    if (tcpSocket.is_open()) {
        boost::system::error_code ec;
        tcpSocket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        if (ec) {
            LOG4CPLUS_ERROR(logger(), getLogPrefix()
                                          << "Got error '" << ec.message() << "' while shutting down the socket.");
        }
        tcpSocket.close(ec);
        if (ec) {
            LOG4CPLUS_ERROR(logger(), getLogPrefix() << "Got error '" << ec.message() << "' while closing the socket.");
        }
    }
    setConnected(false);
}

void TcpTransport::async_write(const std::shared_ptr<utils::WriteBuffers>& buffers, IoHandler handler) {
    streamops::write(tcpSocket, shared_from_this(), buffers, std::move(handler));
}

void TcpTransport::async_read(boost::asio::mutable_buffers_1 buffer, std::size_t n, IoHandler handler) {
    streamops::readExactly(tcpSocket, shared_from_this(), buffer, n, std::move(handler));
}

void TcpTransport::async_read(boost::asio::streambuf& buffer, std::size_t n, IoHandler handler) {
    streamops::readExactly(tcpSocket, shared_from_this(), buffer, n, std::move(handler));
}

void TcpTransport::async_read_some(boost::asio::streambuf& buffer, IoHandler handler) {
    streamops::readSome(tcpSocket, shared_from_this(), buffer, std::move(handler));
}

void TcpTransport::async_read_some(boost::asio::mutable_buffers_1 buffer, IoHandler handler) {
    streamops::readSome(tcpSocket, shared_from_this(), buffer, std::move(handler));
}

void TcpTransport::async_read_until(boost::asio::streambuf& buffer, MatchCondition condition, IoHandler handler) {
    streamops::readUntil(tcpSocket, shared_from_this(), buffer, std::move(condition), std::move(handler));
}

void TcpTransport::async_read_until(boost::asio::streambuf& buffer, std::string delimiter, IoHandler handler) {
    streamops::readUntil(tcpSocket, shared_from_this(), buffer, delimiter, std::move(handler));
}

boost::asio::ip::tcp::socket& TcpTransport::socket() { return tcpSocket; }

}  // namespace quenmark::transport
