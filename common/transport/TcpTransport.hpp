#pragma once

#include "common/transport/SocketTransport.hpp"

namespace quenmark::transport {

/// The plain TCP transport: the stream is the socket itself and starting it
/// cannot fail.
class TcpTransport : public SocketTransport {
public:
    /// Creates the (not yet open) socket on io.
    TcpTransport(boost::asio::io_context& io, std::shared_ptr<authentication::AuthInfo> authInfo);

    /// Declares the connected socket up: onStarted(true), then connectedSignal, before returning.
    void start(StartCallback onStarted, const std::string& hostName) override;
    /// Cancels the pending operations on the socket.
    void cancel(boost::system::error_code& ec) override;
    /// Shuts the socket down in both directions and closes it.
    void shutdown() override;
    /// Writes the record's bytes.
    void async_write(const std::shared_ptr<utils::WriteBuffers>& buffers, IoHandler handler) override;
    /// Reads exactly n bytes.
    void async_read(boost::asio::mutable_buffers_1 buffer, std::size_t n, IoHandler handler) override;
    /// Reads exactly n bytes.
    void async_read(boost::asio::streambuf& buffer, std::size_t n, IoHandler handler) override;
    /// Reads at least one byte.
    void async_read_some(boost::asio::streambuf& buffer, IoHandler handler) override;
    /// One read_some.
    void async_read_some(boost::asio::mutable_buffers_1 buffer, IoHandler handler) override;
    /// Reads until condition matches.
    void async_read_until(boost::asio::streambuf& buffer, MatchCondition condition, IoHandler handler) override;
    /// Reads until delimiter.
    void async_read_until(boost::asio::streambuf& buffer, std::string delimiter, IoHandler handler) override;
    /// The TCP socket.
    boost::asio::ip::tcp::socket& socket() override;

private:
    boost::asio::ip::tcp::socket tcpSocket;
};

}  // namespace quenmark::transport
