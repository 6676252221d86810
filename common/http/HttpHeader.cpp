/*
 * Implements the HTTP header's constructors, URI handling, cookie parsing and reset. The request
 * constructor and setUri both drop one trailing slash, so "/a/" is stored as "/a" and "/" becomes
 * empty. setCookieHeader parses the text into the cookie map before it keeps the raw text.
 * getCookie throws CookieException for an unknown name, and hasCookie lets a caller check first.
 */
#include "common/http/HttpHeader.hpp"

#include <algorithm>

#include "common/connection/AuthInfo.hpp"
#include "common/utils/CookieException.hpp"

namespace quenmark::http {

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Only one slash goes: "/a//" becomes "/a/".
std::string withoutTrailingSlash(std::string uri) {
    if (endsWith(uri, "/")) {
        uri.pop_back();
    }
    return uri;
}

constexpr const char* kWhitespace = " \t\n\r\v\f";

bool isCookieSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trimmedCookieName(const std::string& name) {
    const auto first = name.find_first_not_of(kWhitespace);
    if (first == std::string::npos) {
        return "";
    }
    const auto last = name.find_last_not_of(kWhitespace);
    return name.substr(first, last - first + 1);
}

}  // namespace

HttpHeader::HttpHeader(AuthInfoPtr owner, std::string method, std::string uri, std::string version)
    : method(std::move(method)),
      version(std::move(version)),
      owner(std::move(owner)),
      uri(withoutTrailingSlash(std::move(uri))) {}

HttpHeader::HttpHeader(AuthInfoPtr owner, std::string contentType, std::string version)
    : version(std::move(version)), contentType(std::move(contentType)), owner(std::move(owner)) {}

HttpHeader::HttpHeader(HttpHeader&& other) noexcept = default;

HttpHeader& HttpHeader::operator=(HttpHeader&& other) noexcept = default;

HttpHeader::~HttpHeader() = default;

// Without an owner the prefix is empty, so log lines carry no connection context.
std::string HttpHeader::getLogPrefix() const { return owner ? owner->getLogPrefix() : std::string(); }

void HttpHeader::setUri(std::string value) { uri = withoutTrailingSlash(std::move(value)); }

void HttpHeader::setCookieHeader(std::string value) {
    parseCookies(value);
    cookieHeader = std::move(value);
}

const std::string& HttpHeader::getCookie(const std::string& name) const {
    const auto found = cookies.find(name);
    if (found == cookies.end()) {
        throw CookieException("Cookie not found", __FILE__, "quenmark::http::HttpHeader::getCookie", __LINE__, 0);
    }
    return found->second;
}

bool HttpHeader::hasCookie(const std::string& name) const { return cookies.count(name) != 0; }

// Walks name=value pairs separated by ';'. Names are trimmed, but values lose only their leading
// whitespace, so "a= 1 ; b=2" gives a="1 " and b="2". A repeated name keeps its last value, and
// the map is added to without being cleared first.
void HttpHeader::parseCookies(const std::string& text) {
    std::size_t position = 0;
    while (position < text.size()) {
        const auto equals = text.find('=', position);
        if (equals == std::string::npos) {
            return;  // a trailing name without "=" is dropped
        }
        const std::string name = trimmedCookieName(text.substr(position, equals - position));
        position = equals + 1;
        while (position < text.size() && isCookieSpace(text[position])) {
            ++position;
        }
        // min turns npos into the end of the text, so the last value runs to the end and position
        // then leaves the loop.
        const auto semicolon = std::min(text.find(';', position), text.size());
        cookies[name] = text.substr(position, semicolon - position);
        position = semicolon + 1;
    }
}

// Sets version "1.1", content type "text/plain" and sendContentLength instead of emptying them;
// owner is left as it is.
void HttpHeader::reset() {
    accept.clear();
    acceptEncoding.clear();
    acceptLanguage.clear();
    connection.clear();
    cacheControl.clear();
    pragma.clear();
    transferEncoding.clear();
    method.clear();
    uri.clear();
    authorization.clear();
    cookies.clear();
    cookieHeader.clear();
    rdgConnectionId.clear();
    rdgCorrelationId.clear();
    rdgUserId.clear();
    secFetchDest.clear();
    secFetchMode.clear();
    secFetchSite.clear();
    secFetchUser.clear();
    date.clear();
    contentLength = 0;
    version = "1.1";
    contentType = "text/plain";
    sendContentLength = true;
}

}  // namespace quenmark::http
