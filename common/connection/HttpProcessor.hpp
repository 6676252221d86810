#pragma once

#include <iosfwd>
#include <memory>

namespace quenmark::transport {
class HttpConnection;
}

namespace quenmark::http {

class HttpRequest;
class HttpResponse;

/// What an HttpConnection hands each request to. Called on the connection's
/// I/O thread, one request at a time. A processor that keeps the connection
/// must hold it weakly: the connection owns its processor.
class HttpProcessor : public std::enable_shared_from_this<HttpProcessor> {
public:
    virtual ~HttpProcessor() = default;

    /// Fills response (it arrives reset: 200, "text/plain", no body) for request, whose body is exactly
    /// what body yields (a read past its end throws std::ios_base::failure). True: the connection writes
    /// the response and reads the next request; false: it writes nothing and reads no further.
    virtual bool processRequest(const HttpRequest& request, HttpResponse& response, std::istream& body,
                                std::shared_ptr<transport::HttpConnection>& connection) = 0;
};

}  // namespace quenmark::http
