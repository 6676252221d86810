/*
 * Routes each request to the first handler that claims it. The factory's handler set is created
 * once per processor, on its first request. OPTIONS requests get the options response, and
 * unmatched requests get 404.
 */
#include "wolproxy/include/http/HttpProcessorWOLProxy.hpp"

#include "common/http/HttpRequest.hpp"
#include "common/http/HttpResponse.hpp"
#include "wolproxy/include/http/HttpHandler.hpp"
#include "wolproxy/include/http/HttpHandlerFactory.hpp"

namespace quenmark::http {

bool HttpProcessorWOLProxy::processRequest(const HttpRequest& request, HttpResponse& response, std::istream& body,
                                           std::shared_ptr<transport::HttpConnection>& connection) {
    if (!handlersCreated) {
        handlers = HttpHandlerFactory::getInstance().createHandlers();
        handlersCreated = true;
    }
    for (const auto& handler : handlers) {
        // Reset comes before canHandle because canHandle may store what it matched for
        // generateResponse.
        handler->reset();
        if (!handler->canHandle(request)) {
            continue;
        }
        if (request.getMethod() == "OPTIONS") {
            return handler->generateOptionsResponse(request, response, body, connection);
        }
        return handler->generateResponse(request, response, body, connection);
    }
    // Clears anything set on the response earlier before the 404 is sent.
    response.reset();
    response.setStatusCode(404);
    return true;
}

}  // namespace quenmark::http
