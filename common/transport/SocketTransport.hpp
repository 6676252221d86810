#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "common/transport/Transport.hpp"

namespace quenmark::transport {

/// A Transport over a TCP socket, which the accepting side connects.
class SocketTransport : public Transport {
public:
    /// As Transport's constructor.
    SocketTransport(boost::asio::io_context& io, std::shared_ptr<authentication::AuthInfo> authInfo);

    /// Cancels the pending operations on the TCP socket.
    void cancel(boost::system::error_code& ec) override;

    /// The lowest-layer TCP socket; touch it only on the transport's context once started.
    virtual boost::asio::ip::tcp::socket& socket() = 0;
};

}  // namespace quenmark::transport
