/*
 * An HTTP connection that carries two holds taken when it was accepted: an IO-pool claim for its
 * handshake and a place among the per-client shares. It gives them back as its life moves on. On
 * connecting it returns the claim and its handshake count. On close it returns everything and
 * removes itself from the application's connection list. It adds nothing when preparing responses.
 */
#include "wolproxy/include/server/Connection.hpp"

#include <utility>

#include "common/connection/HttpProcessor.hpp"
#include "wolproxy/include/appcontext/AppContextOrvoWolProxy.hpp"

namespace quenmark::transport {

Connection::Connection(std::shared_ptr<Transport> transport, bool useReadLimits, std::size_t maxHeaderSize,
                       std::size_t maxPayloadSize, std::shared_ptr<http::HttpProcessor> processor)
    : HttpConnection(std::move(transport), useReadLimits, maxHeaderSize, maxPayloadSize, std::move(processor)) {}

Connection::~Connection() = default;

void Connection::holdWhileHandshaking(boostutils::IOServicePool::Claim claim) { handshakeClaim = std::move(claim); }

void Connection::holdPlace(http::ClientShares::Place placeIn) { place = std::move(placeIn); }

// Held here rather than by a slot of connectedSignal, which would stay with
// every idle connection long after the handshake.
void Connection::fireConnected() {
    handshakeClaim.release();
    // Only the handshake count is given back here; the place still counts the connection as open
    // until close.
    place.release(http::ClientShares::Count::Handshakes);
    HttpConnection::fireConnected();
}

void Connection::close(std::string reason) {
    HttpConnection::close(std::move(reason));
    handshakeClaim.release();
    place.release();
    pelorvowebservices::AppContextOrvoWolProxy::instance().removeConnection(
        std::static_pointer_cast<Connection>(shared_from_this()));
}

void Connection::prepareResponse(http::HttpResponse& /*response*/) {}

}  // namespace quenmark::transport
