/*
 * Builds, fills and writes outgoing or parsed HTTP requests on top of HttpHeader. One constructor
 * takes a full request line, whose query text is split into a parameter map; the other gives a
 * "text/plain" HTTP 1.1 message with empty method and URI. takeBody and setBody keep
 * Content-Length in step with the body. reset empties the per-message fields so the object can
 * carry the next request. writeRequest sends the request line, each header line that has a value,
 * and the body, to a stream.
 */
#include "common/http/HttpRequest.hpp"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <ostream>
#include <vector>

#include "common/http/HeaderLines.hpp"

namespace quenmark::http {

namespace {

// Runs of separators count as one, so "a&&b" gives the two pieces "a" and "b".
std::vector<std::string> splitCompressed(const std::string& text, const char* separators) {
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(separators), boost::algorithm::token_compress_on);
    return pieces;
}

/// The request target to write: an empty stored URI (a lone "/" or "*" that
/// was stored without its last character) would leave the request line invalid.
std::string requestTarget(const std::string& method, const std::string& uri) {
    if (!uri.empty()) {
        return uri;
    }
    return method == "OPTIONS" ? "*" : "/";
}

}  // namespace

HttpRequest::HttpRequest(AuthInfoPtr owner) : HttpHeader(std::move(owner), "text/plain", "1.1") {}

HttpRequest::HttpRequest(AuthInfoPtr owner, std::string method, std::string uri, std::string query, std::string version)
    : HttpHeader(std::move(owner), std::move(method), std::move(uri), std::move(version)) {
    setQueryString(std::move(query));
}

HttpRequest::HttpRequest(HttpRequest&& other) noexcept = default;

HttpRequest& HttpRequest::operator=(HttpRequest&& other) noexcept = default;

HttpRequest::~HttpRequest() = default;

// A preflight needs both Access-Control-Request headers; either alone is treated as an ordinary
// request.
bool HttpRequest::isPreflightRequest() const {
    return hasAccessControlRequestMethod() && hasAccessControlRequestHeaders();
}

std::string HttpRequest::takeBody() {
    // Zeroing the length first means writeRequest sends no body bytes afterwards; clear() follows
    // the move because a moved-from string's contents are unspecified.
    setContentLength(0);
    std::string taken = std::move(body);
    body.clear();
    return taken;
}

void HttpRequest::setBody(std::string value) {
    body = std::move(value);
    setContentLength(static_cast<std::uint32_t>(body.size()));
}

// An absent parameter and one with an empty value look the same to the caller, as both give an
// empty string.
const std::string& HttpRequest::getQueryParameter(const std::string& name) const {
    static const std::string empty;
    const auto found = queryParameters.find(name);
    return found == queryParameters.end() ? empty : found->second;
}

void HttpRequest::setQueryString(std::string query) {
    queryString = std::move(query);
    if (queryString.empty()) {
        return;
    }
    // Example: "?a=1&b=2" becomes "a=1&b=2", giving a→1 and b→2; a piece like "c" or "d=1=2" does
    // not split into two parts and is skipped. A repeated name keeps its last value, and the map
    // is not emptied first.
    queryString.erase(0, 1);  // the "?" that starts the query part of the request line
    for (const auto& piece : splitCompressed(queryString, "&")) {
        const auto nameAndValue = splitCompressed(piece, "=");
        if (nameAndValue.size() == 2) {
            queryParameters[nameAndValue[0]] = nameAndValue[1];
        }
    }
}

void HttpRequest::reset() {
    takeBody();
    setContentLength(0);
    HttpHeader::reset();
    userAgent.clear();
    accessControlRequestMethod.clear();
    accessControlRequestHeaders.clear();
    host.clear();
    origin.clear();
    referer.clear();
    queryString.clear();
    ifModifiedSince.clear();
    ifNoneMatch.clear();
}

bool HttpRequest::writeRequest(std::ostream& out) {
    std::string text;
    text.reserve(kHeaderBlockReserve);
    text += getMethod();
    text += ' ';
    text += requestTarget(getMethod(), getUri());
    text += " HTTP/";
    text += getVersion();
    text += "\r\n";
    appendHeaderLineIfSet(text, "Transfer-Encoding: ", getTransferEncoding());
    appendHeaderLineIfSet(text, "Host: ", getHost());
    appendHeaderLineIfSet(text, "User-Agent: ", getUserAgent());
    appendHeaderLineIfSet(text, "Content-Type: ", getContentType());
    appendHeaderLineIfSet(text, "Accept: ", getAccept());
    appendHeaderLineIfSet(text, "Pragma: ", getPragma());
    appendHeaderLineIfSet(text, "Cache-Control: ", getCacheControl());
    appendHeaderLineIfSet(text, "Authorization: ", getAuthorization());
    // An unformattable time leaves the text empty: no "Date:" line then.
    appendHeaderLineIfSet(text, "Date: ", getDate());
    appendHeaderLineIfSet(text, "Cookie: ", getCookieHeader());
    // When sending is on, the line is written even for a length of 0.
    if (getSendContentLength()) {
        appendHeaderLine(text, "Content-Length: ", std::to_string(getContentLength()));
    }
    text += "\r\n";
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The body follows the header block only when Content-Length is nonzero, and then the whole
    // stored body is written.
    if (getContentLength() != 0) {
        out.write(getBody().data(), static_cast<std::streamsize>(getBody().size()));
    }
    return true;
}

}  // namespace quenmark::http
