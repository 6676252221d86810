#include "wolproxy/include/http/HttpHandlerStatus.hpp"

#include "common/http/HttpRequest.hpp"
#include "common/http/HttpResponse.hpp"
#include "common/utils/StringUtils.hpp"
#include "wolproxy/include/Version.hpp"
#include "wolproxy/include/http/HttpHandlerFactory.hpp"

namespace quenmark::http {

const bool HttpHandlerStatus::registered =
    HttpHandlerFactory::getInstance().registerHandler<HttpHandlerStatus>("HttpHandlerStatus");

// The default locale, the classic one (the program sets no other), folds
// only A to Z; comparing by that rule spares a facet lookup per character.
bool HttpHandlerStatus::canHandle(const HttpRequest& request) {
    return utils::equalsIgnoringCase(request.getUri(), "/status");
}

bool HttpHandlerStatus::generateResponse(const HttpRequest& /*request*/, HttpResponse& response, std::istream& /*body*/,
                                         std::shared_ptr<transport::HttpConnection>& /*connection*/) {
    response.setStatusCode(200);
    response.setContentType("text/plain");
    response.setBody(kProgramVersion, false, false);
    return true;
}

}  // namespace quenmark::http
