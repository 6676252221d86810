#pragma once

#include "common/transport/StreamTransport.hpp"

namespace quenmark::transport {

/// The plain TCP transport: the stream is the socket itself and starting it
/// cannot fail.
class TcpTransport : public StreamTransport<boost::asio::ip::tcp::socket> {
public:
    /// Creates the (not yet open) socket on io.
    TcpTransport(boost::asio::io_context& io, std::shared_ptr<authentication::AuthInfo> authInfo);

    /// Declares the connected socket up: onStarted(true), then connectedSignal, before returning.
    void start(StartCallback onStarted, const std::string& hostName) override;
    /// Shuts the socket down in both directions and closes it.
    void shutdown() override;
    /// Sends FIN; the socket stays open for reading.
    void async_shutdownSend(IoHandler handler) override;
    /// The TCP socket.
    boost::asio::ip::tcp::socket& socket() override;
};

}  // namespace quenmark::transport
