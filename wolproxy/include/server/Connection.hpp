#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/boost/IOServicePool.hpp"
#include "common/connection/HttpConnection.hpp"
#include "wolproxy/include/server/ClientShares.hpp"

namespace quenmark::transport {

/// The service's HTTP connection: the HTTPS server makes one for every
/// accepted client and registers it with the application context, and the
/// connection takes itself off that list when it closes. It holds what counts
/// it as a TLS handshake in progress until its handshake succeeds, and what
/// counts it as open until it closes; whatever it still holds when it is
/// destroyed goes back then.
class Connection : public HttpConnection {
public:
    /// As HttpConnection's constructor.
    Connection(std::shared_ptr<Transport> transport, bool useReadLimits, std::size_t maxHeaderSize,
               std::size_t maxPayloadSize, std::shared_ptr<http::HttpProcessor> processor);
    ~Connection() override;

    /// Holds claim, the pool's on the connection's context, while the handshake is in progress; call before the
    /// transport starts.
    void holdWhileHandshaking(boostutils::IOServicePool::Claim claim);
    /// Holds place: its handshake's part while the handshake is in progress, the rest while the connection is
    /// open; call before the transport starts.
    void holdPlace(http::ClientShares::Place place);

protected:
    /// Ends the handshake's holds, then emits connectedSignal.
    void fireConnected() override;
    /// Closes the connection, gives back what it holds and removes it from the application context's list.
    void close(std::string reason) override;
    /// Leaves every response as it is.
    void prepareResponse(http::HttpResponse& response) override;

private:
    // Read and written before the transport starts and then on the connection's context only.
    boostutils::IOServicePool::Claim handshakeClaim;
    http::ClientShares::Place place;
};

}  // namespace quenmark::transport
