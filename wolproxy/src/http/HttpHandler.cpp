/*
 * Default reply to an OPTIONS request: an empty 204 whatever the request, always reported as
 * handled.
 */
#include "wolproxy/include/http/HttpHandler.hpp"

#include "common/http/HttpResponse.hpp"

namespace quenmark::http {

bool HttpHandler::generateOptionsResponse(const HttpRequest& /*request*/, HttpResponse& response,
                                          std::istream& /*body*/,
                                          std::shared_ptr<transport::HttpConnection>& /*connection*/) {
    // A 204 carries no body, so no content type is set.
    response.setContentType("");
    response.setStatusCode(204);
    return true;
}

}  // namespace quenmark::http
