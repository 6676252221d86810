#include "wolproxy/include/http/HttpHandlerWOL.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <boost/regex.hpp>

#include "common/http/HttpRequest.hpp"
#include "common/http/HttpResponse.hpp"
#include "common/utils/StringUtils.hpp"
#include "wolproxy/include/appcontext/AppContextOrvoWolProxy.hpp"
#include "wolproxy/include/http/HttpHandlerFactory.hpp"

namespace quenmark::http::wol {

namespace {

log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("WOLHandler");
    return instance;
}

// Compiled once for all handlers: every connection has its own handlers, and
// a compiled expression may be matched from any number of threads at once.
const boost::regex& pathRegex() {
    static const boost::regex expression("/v1/sendWOL/(.*)/(.*)|/v1/sendWOL/(.*)",
                                         boost::regex::perl | boost::regex::icase);
    return expression;
}

}  // namespace

const bool HttpHandlerWOL::registered =
    HttpHandlerFactory::getInstance().registerHandler<HttpHandlerWOL>("HttpHandlerWOL");

void HttpHandlerWOL::reset() {}

bool HttpHandlerWOL::canHandle(const HttpRequest& request) {
    if (disabled) {
        return false;
    }
    boost::smatch match;
    if (!boost::regex_match(request.getUri(), match, pathRegex())) {
        return false;
    }
    // With a password the first alternative matches; its MAC part takes all up to the last "/".
    mac = match[1];
    secureOnPassword = match[2];
    if (mac.empty()) {
        mac = match[3];
    }
    return true;
}

bool HttpHandlerWOL::generateResponse(const HttpRequest& /*request*/, HttpResponse& response, std::istream& /*body*/,
                                      std::shared_ptr<transport::HttpConnection>& /*connection*/) {
    std::string macText;
    std::string passwordText;
    if (!decode(mac, "mac address", macText) ||
        (!secureOnPassword.empty() && !decode(secureOnPassword, "secureON password", passwordText))) {
        response.setStatusCode(500);
        return true;
    }
    using SendResult = orvogateway::WolManager::SendResult;
    switch (pelorvowebservices::AppContextOrvoWolProxy::instance().getWolManager().wakeOnLan(macText, passwordText)) {
        case SendResult::Queued:
            response.setStatusCode(200);
            break;
        case SendResult::QueueFull:
            // Busy, not broken: the client may try again once the queue has drained.
            response.setStatusCode(503);
            break;
        case SendResult::Failed:
            LOG4CPLUS_ERROR(logger(), "Sending Wake On Lan packet failed!");
            response.setStatusCode(500);
            break;
    }
    return true;
}

bool HttpHandlerWOL::decode(const std::string& encoded, const char* what, std::string& decoded) const {
    try {
        decoded = utils::base64UrlDecode(encoded);
        return true;
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "Cannot decode " << what << "! Error: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(logger(), "Cannot decode " << what << "!");
    }
    return false;
}

}  // namespace quenmark::http::wol
