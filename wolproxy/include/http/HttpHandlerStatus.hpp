#pragma once

#include "wolproxy/include/http/HttpHandler.hpp"

namespace quenmark::http {

/// Answers "/status" (in any letter case) with the program version as plain text.
class HttpHandlerStatus : public HttpHandler {
public:
    /// Whether the kind was registered with the factory, which happens before main.
    static const bool registered;

    /// True for the path "/status", ignoring case.
    bool canHandle(const HttpRequest& request) override;
    /// 200, "text/plain", the program version.
    bool generateResponse(const HttpRequest& request, HttpResponse& response, std::istream& body,
                          std::shared_ptr<transport::HttpConnection>& connection) override;
};

}  // namespace quenmark::http
