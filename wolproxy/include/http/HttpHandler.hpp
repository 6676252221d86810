#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace quenmark::transport {
class HttpConnection;
}

namespace quenmark::http {

class HttpRequest;
class HttpResponse;

/// One kind of request the service answers. The processor asks each handler
/// in turn whether it can handle a request (reset, then canHandle) and lets
/// the first that can fill the response. A handler serves one connection, on
/// that connection's I/O thread, so it may keep state from canHandle to
/// generateResponse.
class HttpHandler : public std::enable_shared_from_this<HttpHandler> {
public:
    HttpHandler() = default;
    HttpHandler(const HttpHandler&) = delete;
    HttpHandler& operator=(const HttpHandler&) = delete;
    virtual ~HttpHandler() = default;

    /// Called before every canHandle; does nothing here.
    virtual void reset() {}
    /// True when this handler answers request.
    virtual bool canHandle(const HttpRequest& request) = 0;
    /// Whether the handler's requests need an authenticated client; false here.
    virtual bool needsAuthentication() const { return false; }
    /// Whether the handler reads a chunked request body; false here.
    virtual bool readsChunkedBody() const { return false; }
    /// Whether the handler upgrades the connection to WebSocket; false here.
    virtual bool upgradesToWebSocket() const { return false; }
    /// Largest request body the handler takes, -1 for the connection's limit.
    virtual std::int64_t getMaxBodySize() const { return -1; }
    /// A name for the handler in messages; empty here.
    virtual std::string getDescription() const { return std::string(); }
    /// Whether the connection stays open after the handler's response; true here.
    virtual bool keepsConnectionOpen() const { return true; }
    /// Fills response for request; true: the connection writes it.
    virtual bool generateResponse(const HttpRequest& request, HttpResponse& response, std::istream& body,
                                  std::shared_ptr<transport::HttpConnection>& connection) = 0;
    /// Answers OPTIONS on the handler's paths: 204 without a content type; true.
    virtual bool generateOptionsResponse(const HttpRequest& request, HttpResponse& response, std::istream& body,
                                         std::shared_ptr<transport::HttpConnection>& connection);

protected:
    /// A disabled handler answers no request (where the handler honours it).
    bool disabled = false;
};

}  // namespace quenmark::http
