/*
 * Implements cancel for each socket transport by cancelling pending operations on its lowest-layer
 * TCP socket.
 */
#include "common/transport/SocketTransport.hpp"

namespace quenmark::transport {

SocketTransport::SocketTransport(boost::asio::io_context& io, std::shared_ptr<authentication::AuthInfo> authInfo)
    : Transport(io, std::move(authInfo)) {}

void SocketTransport::cancel(boost::system::error_code& ec) { socket().cancel(ec); }

}  // namespace quenmark::transport
