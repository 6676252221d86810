#pragma once

#include <string>

#include "wolproxy/include/http/HttpHandler.hpp"

namespace quenmark::http::wol {

/// Answers "/v1/sendWOL/<MAC>[/<SecureOn password>]" (the prefix in any letter
/// case), both parts base64url text of the form "XX:XX:XX:XX:XX:XX", by
/// broadcasting a magic packet through the application context's WolManager:
/// 200 when it was queued, 500 when a part does not decode or the packet
/// cannot be built. There is no authentication: every client that completes
/// the TLS handshake may wake machines.
class HttpHandlerWOL : public virtual HttpHandler {
public:
    /// Whether the kind was registered with the factory, which happens before main.
    static const bool registered;

    /// Does nothing: the parts of the last match stay.
    void reset() override;
    /// True when the path matches; keeps its MAC and password parts (still encoded).
    bool canHandle(const HttpRequest& request) override;
    /// Decodes the parts kept by canHandle and sends the magic packet; always true.
    bool generateResponse(const HttpRequest& request, HttpResponse& response, std::istream& body,
                          std::shared_ptr<transport::HttpConnection>& connection) override;

private:
    bool decode(const std::string& encoded, const char* what, std::string& decoded) const;

    std::string mac;
    std::string secureOnPassword;
};

}  // namespace quenmark::http::wol
