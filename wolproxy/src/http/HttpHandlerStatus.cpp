#include "wolproxy/include/http/HttpHandlerStatus.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <locale>

#include "common/http/HttpRequest.hpp"
#include "common/http/HttpResponse.hpp"
#include "wolproxy/include/Version.hpp"
#include "wolproxy/include/http/HttpHandlerFactory.hpp"

namespace quenmark::http {

const bool HttpHandlerStatus::registered =
    HttpHandlerFactory::getInstance().registerHandler<HttpHandlerStatus>("HttpHandlerStatus");

bool HttpHandlerStatus::canHandle(const HttpRequest& request) {
    return boost::algorithm::iequals(request.getUri(), "/status", std::locale());
}

bool HttpHandlerStatus::generateResponse(const HttpRequest& /*request*/, HttpResponse& response, std::istream& /*body*/,
                                         std::shared_ptr<transport::HttpConnection>& /*connection*/) {
    response.setStatusCode(200);
    response.setContentType("text/plain");
    response.setBody(kProgramVersion, false, false);
    return true;
}

}  // namespace quenmark::http
