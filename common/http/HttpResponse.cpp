#include "common/http/HttpResponse.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <algorithm>
#include <ostream>
#include <string_view>

#include "common/http/Gzip.hpp"
#include "common/http/HeaderLines.hpp"
#include "common/http/HttpRequest.hpp"
#include "common/utils/StringUtils.hpp"

namespace quenmark::http {

namespace {

struct StatusEntry {
    std::uint16_t code;
    const char* text;
};

constexpr StatusEntry kStatusTexts[] = {
    {101, "101 Switching Protocols"},
    {200, "200 OK"},
    {201, "201 Created"},
    {204, "204 No Content"},
    {301, "301 Moved Permanently"},
    {302, "302 Found"},
    {304, "304 Not Modified"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorized"},
    {403, "403 Forbidden"},
    {404, "404 Not Found"},
    {405, "405 Method Not Allowed"},
    {413, "413 Payload Too Large"},
    {415, "415 Unsupported Media Type"},
    {418, "418 I'm a teapot"},
    {429, "429 Too Many Requests"},
    {431, "431 Request Header Fields Too Large"},
    {500, "500 Internal Server Error"},
    {503, "503 Service Unavailable"},
};

std::string statusTextFor(std::uint16_t code) {
    for (const auto& entry : kStatusTexts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return std::to_string(code) + " Unknown Code";
}

/// A version parsed from a status line already holds "HTTP/".
const char* statusLinePrefix(const std::string& version) {
    return boost::algorithm::starts_with(version, "HTTP/") ? "" : "HTTP/";
}

}  // namespace

HttpResponse::HttpResponse(AuthInfoPtr owner, int statusCode, std::string contentType, std::string charset)
    : HttpHeader(std::move(owner), std::move(contentType), "1.1"),
      statusCode(static_cast<std::uint16_t>(statusCode)),
      charset(std::move(charset)) {}

HttpResponse::~HttpResponse() = default;

const std::string& HttpResponse::getStatusText() const {
    setStatusTextFromCode();
    return statusText;
}

void HttpResponse::setStatusTextFromCode() const { statusText = statusTextFor(statusCode); }

void HttpResponse::setBody(std::string value, bool allowCompression, bool compressed) {
    body = std::move(value);
    setContentLength(static_cast<std::uint32_t>(body.size()));
    compressionAllowed = allowCompression;
    bodyCompressed = compressed;
}

void HttpResponse::setPersistentAuth(bool value) {
    persistentAuthSet = true;
    persistentAuth = value;
}

void HttpResponse::setContentDisposition(std::string value, bool parse) {
    if (parse) {
        contentDispositionObject.parseContentDisposition(value, getLogPrefix());
    }
    contentDisposition = std::move(value);
}

// Walks the elements of the list view (split at ",", not trimmed) without
// building it: every response asks, and almost none has a Transfer-Encoding.
bool HttpResponse::isChunked() const {
    std::string_view rest = getTransferEncoding();
    while (!rest.empty()) {
        const auto comma = std::min(rest.find(','), rest.size());
        if (utils::equalsIgnoringCase(rest.substr(0, comma), "chunked")) {
            return true;
        }
        rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    return false;
}

void HttpResponse::setWriteCompletionHandler(WriteCompletionHandler handler) {
    writeCompletionHandler = std::move(handler);
}

void HttpResponse::reset() {
    HttpHeader::reset();
    statusCode = 200;
    charset.clear();
    clearWwwAuthenticate();
    body.clear();
    body.shrink_to_fit();
    compressionAllowed = false;
    bodyCompressed = false;
    persistentAuthSet = false;
    persistentAuth = false;
    vary.clear();
    contentDisposition.clear();
    contentDispositionObject.reset();
    secWebSocketAccept.clear();
    writeCompletionHandler = nullptr;
    allow.clear();
    accessControlAllowOrigin.clear();
    accessControlAllowCredentials.clear();
    accessControlAllowMethods.clear();
    accessControlAllowHeaders.clear();
    accessControlMaxAge.clear();
    accessControlExposeHeaders.clear();
    server.clear();
    acceptCH.clear();
    expires.clear();
    lastModified.clear();
    acceptRanges.clear();
    eTag.clear();
    link.clear();
    location.clear();
    strictTransportSecurity.clear();
    xFrameOptions.clear();
    contentSecurityPolicy.clear();
    referrerPolicy.clear();
}

bool HttpResponse::writeHeaders(bool gzip, std::ostream& out) const {
    out << statusLinePrefix(getVersion()) << getVersion() << ' ' << getStatusText() << "\r\n";
    writeHeaderLineIfSet(out, "Server: ", getServer());
    if (hasContentType()) {
        out << "Content-Type: " << getContentType();
        if (!getCharset().empty()) {
            out << ";charset=" << getCharset();
        }
        out << "\r\n";
    }
    writeHeaderLineIfSet(out, "Transfer-Encoding: ", getTransferEncoding());
    if (getSendContentLength() && !isChunked()) {
        out << "Content-Length: " << getContentLength() << "\r\n";
    }
    for (const auto& challenge : getWwwAuthenticate()) {
        writeHeaderLine(out, "WWW-Authenticate: ", challenge);
    }
    writeHeaderLineIfSet(out, "Location: ", getLocation());
    if (hasPersistentAuth()) {
        out << "Persistent-Auth: " << (getPersistentAuth() ? "true" : "false") << "\r\n";
    }
    writeHeaderLineIfSet(out, "Cache-Control: ", getCacheControl());
    writeHeaderLineIfSet(out, "Vary: ", getVary());
    writeHeaderLineIfSet(out, "Content-Disposition: ", getContentDisposition());
    if (gzip) {
        out << "Content-Encoding: gzip\r\n";
    }
    writeHeaderLineIfSet(out, "Upgrade: ", getUpgrade());
    writeHeaderLineIfSet(out, "Connection: ", getConnection());
    writeHeaderLineIfSet(out, "Sec-WebSocket-Accept: ", getSecWebSocketAccept());
    writeHeaderLineIfSet(out, "Sec-WebSocket-Extensions: ", getSecWebSocketExtensions());
    writeHeaderLineIfSet(out, "Sec-WebSocket-Protocol: ", getSecWebSocketProtocol());
    writeHeaderLineIfSet(out, "Sec-WebSocket-Version: ", getSecWebSocketVersion());
    writeHeaderLineIfSet(out, "Accept-CH: ", getAcceptCH());
    writeHeaderLineIfSet(out, "Set-Cookie: ", getCookieHeader());
    writeHeaderLineIfSet(out, "Allow: ", getAllow());
    writeHeaderLineIfSet(out, "Access-Control-Allow-Origin: ", getAccessControlAllowOrigin());
    writeHeaderLineIfSet(out, "Access-Control-Allow-Credentials: ", getAccessControlAllowCredentials());
    writeHeaderLineIfSet(out, "Access-Control-Allow-Methods: ", getAccessControlAllowMethods());
    writeHeaderLineIfSet(out, "Access-Control-Allow-Headers: ", getAccessControlAllowHeaders());
    writeHeaderLineIfSet(out, "Access-Control-Max-Age: ", getAccessControlMaxAge());
    writeHeaderLineIfSet(out, "Access-Control-Expose-Headers: ", getAccessControlExposeHeaders());
    // An unformattable time leaves the text empty: no "Date:" line then.
    writeHeaderLineIfSet(out, "Date: ", getDate());
    if (hasExpires()) {
        writeHeaderLine(out, "Expires: ", getExpires());
    }
    if (hasLastModified()) {
        writeHeaderLine(out, "Last-Modified: ", getLastModified());
    }
    writeHeaderLineIfSet(out, "Accept-Ranges: ", getAcceptRanges());
    writeHeaderLineIfSet(out, "ETag: ", getETag());
    writeHeaderLineIfSet(out, "Link: ", getLink());
    writeHeaderLineIfSet(out, "Replay-Nonce: ", getReplayNonce());
    writeHeaderLineIfSet(out, "Strict-Transport-Security: ", getStrictTransportSecurity());
    writeHeaderLineIfSet(out, "X-Frame-Options: ", getXFrameOptions());
    writeHeaderLineIfSet(out, "X-Forwarded-For: ", getXForwardedFor());
    writeHeaderLineIfSet(out, "X-Content-Type-Options: ", getXContentTypeOptions());
    writeHeaderLineIfSet(out, "Referrer-Policy: ", getReferrerPolicy());
    writeHeaderLineIfSet(out, "Content-Security-Policy: ", getContentSecurityPolicy());
    out << "\r\n";
    return true;
}

bool HttpResponse::writeResponse(const HttpRequest& request, HttpResponse& response, std::ostream& out) {
    // Plain substring test: "x-gzip" and "gzip;q=0" count as accepting gzip too.
    const bool gzip = response.isCompressionAllowed() && request.getAcceptEncoding().find("gzip") != std::string::npos;
    if (gzip && !response.isBodyCompressed()) {
        response.setBody(gzipCompress(response.getBody()), false, false);
    } else if (!gzip && response.isBodyCompressed()) {
        response.setBody(gzipDecompress(response.getBody()), false, false);
    }
    response.writeHeaders(gzip, out);
    out << response.getBody();
    return true;
}

}  // namespace quenmark::http
