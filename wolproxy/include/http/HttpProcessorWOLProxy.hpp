#pragma once

#include <memory>
#include <vector>

#include "common/connection/HttpProcessor.hpp"

namespace quenmark::http {

class HttpHandler;

/// The service's request processor: asks its handlers, in the order of their
/// registered names, which one answers a request, and answers 404 when none
/// does. One processor (and so one set of handlers) per connection.
class HttpProcessorWOLProxy : public HttpProcessor {
public:
    /// Lets the first handler that can handle request fill response (for OPTIONS its options answer)
    /// and returns its result; 404 and true when none can. Creates the handlers on the first call.
    bool processRequest(const HttpRequest& request, HttpResponse& response, std::istream& body,
                        std::shared_ptr<transport::HttpConnection>& connection) override;

private:
    bool handlersCreated = false;
    std::vector<std::shared_ptr<HttpHandler>> handlers;
};

}  // namespace quenmark::http
