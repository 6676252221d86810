#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/connection/HttpConnection.hpp"

namespace quenmark::transport {

/// The service's HTTP connection: the HTTPS server makes one for every
/// accepted client and registers it with the application context, and the
/// connection takes itself off that list when it closes.
class Connection : public HttpConnection {
public:
    /// As HttpConnection's constructor.
    Connection(std::shared_ptr<Transport> transport, bool useReadLimits, std::size_t maxHeaderSize,
               std::size_t maxPayloadSize, std::shared_ptr<http::HttpProcessor> processor);
    ~Connection() override;

protected:
    /// Closes the connection and removes it from the application context's list.
    void close(std::string reason) override;
    /// Leaves every response as it is.
    void prepareResponse(http::HttpResponse& response) override;
};

}  // namespace quenmark::transport
