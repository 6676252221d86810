/*
 * Serialises an HttpResponse as HTTP/1.1 text: a status line worked out from the status code, each
 * header line that is set, a blank line, then the body. writeResponse first runs prepareBody,
 * which gzips or un-gzips the body from the request's Accept-Encoding and the response's two
 * flags. It then passes the resulting gzip choice to writeHeaders, so the Content-Encoding line
 * matches the bytes that follow. The string overload of writeHeaders does the work, and the stream
 * overload writes its result. reset returns the object to status 200 with no body, ready for the
 * next request.
 */
#include "common/http/HttpResponse.hpp"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <ostream>
#include <string_view>

#include "common/http/Gzip.hpp"
#include "common/http/HeaderLines.hpp"
#include "common/http/HttpRequest.hpp"
#include "common/utils/StringUtils.hpp"

namespace quenmark::http {

namespace {

// Each text already starts with its code, so statusTextFor returns it unchanged and the status
// line needs no extra formatting.
struct StatusEntry {
    std::uint16_t code;
    const char* text;
};

// Searched from the start on every call; a code not listed here falls back to the "Unknown Code"
// text.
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

// Example: 404 gives "404 Not Found"; 299 is not listed and gives "299 Unknown Code".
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
    // Example: version "1.1" gets "HTTP/" and the status line starts "HTTP/1.1"; version
    // "HTTP/1.0" gets "" so the prefix is not doubled.
    return boost::algorithm::starts_with(version, "HTTP/") ? "" : "HTTP/";
}

}  // namespace

// The int status code is narrowed to 16 bits, and the version is fixed at "1.1".
HttpResponse::HttpResponse(AuthInfoPtr owner, int statusCode, std::string contentType, std::string charset)
    : HttpHeader(std::move(owner), std::move(contentType), "1.1"),
      statusCode(static_cast<std::uint16_t>(statusCode)),
      charset(std::move(charset)) {}

HttpResponse::~HttpResponse() = default;

// Recomputes the text from the code on every call, so it follows setStatusCode; the returned
// reference points at a mutable member that the next call overwrites.
const std::string& HttpResponse::getStatusText() const {
    setStatusTextFromCode();
    return statusText;
}

void HttpResponse::setStatusTextFromCode() const { statusText = statusTextFor(statusCode); }

// Both flags are replaced as well as the body. A caller storing gzip data must pass compressed
// true, or prepareBody gzips it again for a gzip client.
void HttpResponse::setBody(std::string value, bool allowCompression, bool compressed) {
    body = std::move(value);
    setContentLength(static_cast<std::uint32_t>(body.size()));
    compressionAllowed = allowCompression;
    bodyCompressed = compressed;
}

// The separate set flag lets writeHeaders emit "Persistent-Auth: false" only when it was set, and
// no line at all otherwise.
void HttpResponse::setPersistentAuth(bool value) {
    persistentAuthSet = true;
    persistentAuth = value;
}

// Parsing runs before the move because value is moved into the member afterwards.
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
        // find returns npos when no comma is left; clamping it to the size makes the last element
        // the whole rest. Example: "gzip,chunked" checks "gzip", then "chunked", and returns true.
        const auto comma = std::min(rest.find(','), rest.size());
        if (utils::equalsIgnoringCase(rest.substr(0, comma), "chunked")) {
            return true;
        }
        // Skips past the comma; with no comma left this removes the whole rest and ends the loop.
        rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    return false;
}

void HttpResponse::setWriteCompletionHandler(WriteCompletionHandler handler) {
    writeCompletionHandler = std::move(handler);
}

// The base part is reset first; shrink_to_fit also releases a large body's capacity, and dropping
// the handler releases whatever it captured.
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

// The whole block is built in one string and then written to the stream with a single call.
bool HttpResponse::writeHeaders(bool gzip, std::ostream& out) const {
    std::string text;
    writeHeaders(gzip, text);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return true;
}

bool HttpResponse::writeHeaders(bool gzip, std::string& text) const {
    // Appends to whatever text already holds; it never replaces it.
    text.reserve(text.size() + kHeaderBlockReserve);
    text += statusLinePrefix(getVersion());
    text += getVersion();
    text += ' ';
    text += getStatusText();
    text += "\r\n";
    appendHeaderLineIfSet(text, "Server: ", getServer());
    // Example: type "text/html" with charset "utf-8" gives "Content-Type:
    // text/html;charset=utf-8".
    if (hasContentType()) {
        text += "Content-Type: ";
        text += getContentType();
        if (!getCharset().empty()) {
            text += ";charset=";
            text += getCharset();
        }
        text += "\r\n";
    }
    appendHeaderLineIfSet(text, "Transfer-Encoding: ", getTransferEncoding());
    // A chunked Transfer-Encoding suppresses Content-Length even when sending it is requested.
    if (getSendContentLength() && !isChunked()) {
        appendHeaderLine(text, "Content-Length: ", std::to_string(getContentLength()));
    }
    // Each challenge gets its own header line, in the order they were added.
    for (const auto& challenge : getWwwAuthenticate()) {
        appendHeaderLine(text, "WWW-Authenticate: ", challenge);
    }
    appendHeaderLineIfSet(text, "Location: ", getLocation());
    if (hasPersistentAuth()) {
        text += getPersistentAuth() ? "Persistent-Auth: true\r\n" : "Persistent-Auth: false\r\n";
    }
    appendHeaderLineIfSet(text, "Cache-Control: ", getCacheControl());
    appendHeaderLineIfSet(text, "Vary: ", getVary());
    appendHeaderLineIfSet(text, "Content-Disposition: ", getContentDisposition());
    // Follows the caller's gzip argument, not the body flag; writeResponse passes prepareBody's
    // decision.
    if (gzip) {
        text += "Content-Encoding: gzip\r\n";
    }
    appendHeaderLineIfSet(text, "Upgrade: ", getUpgrade());
    appendHeaderLineIfSet(text, "Connection: ", getConnection());
    appendHeaderLineIfSet(text, "Sec-WebSocket-Accept: ", getSecWebSocketAccept());
    appendHeaderLineIfSet(text, "Sec-WebSocket-Extensions: ", getSecWebSocketExtensions());
    appendHeaderLineIfSet(text, "Sec-WebSocket-Protocol: ", getSecWebSocketProtocol());
    appendHeaderLineIfSet(text, "Sec-WebSocket-Version: ", getSecWebSocketVersion());
    appendHeaderLineIfSet(text, "Accept-CH: ", getAcceptCH());
    appendHeaderLineIfSet(text, "Set-Cookie: ", getCookieHeader());
    appendHeaderLineIfSet(text, "Allow: ", getAllow());
    appendHeaderLineIfSet(text, "Access-Control-Allow-Origin: ", getAccessControlAllowOrigin());
    appendHeaderLineIfSet(text, "Access-Control-Allow-Credentials: ", getAccessControlAllowCredentials());
    appendHeaderLineIfSet(text, "Access-Control-Allow-Methods: ", getAccessControlAllowMethods());
    appendHeaderLineIfSet(text, "Access-Control-Allow-Headers: ", getAccessControlAllowHeaders());
    appendHeaderLineIfSet(text, "Access-Control-Max-Age: ", getAccessControlMaxAge());
    appendHeaderLineIfSet(text, "Access-Control-Expose-Headers: ", getAccessControlExposeHeaders());
    // An unformattable time leaves the text empty: no "Date:" line then.
    appendHeaderLineIfSet(text, "Date: ", getDate());
    if (hasExpires()) {
        appendHeaderLine(text, "Expires: ", getExpires());
    }
    if (hasLastModified()) {
        appendHeaderLine(text, "Last-Modified: ", getLastModified());
    }
    appendHeaderLineIfSet(text, "Accept-Ranges: ", getAcceptRanges());
    appendHeaderLineIfSet(text, "ETag: ", getETag());
    appendHeaderLineIfSet(text, "Link: ", getLink());
    appendHeaderLineIfSet(text, "Replay-Nonce: ", getReplayNonce());
    appendHeaderLineIfSet(text, "Strict-Transport-Security: ", getStrictTransportSecurity());
    appendHeaderLineIfSet(text, "X-Frame-Options: ", getXFrameOptions());
    appendHeaderLineIfSet(text, "X-Forwarded-For: ", getXForwardedFor());
    appendHeaderLineIfSet(text, "X-Content-Type-Options: ", getXContentTypeOptions());
    appendHeaderLineIfSet(text, "Referrer-Policy: ", getReferrerPolicy());
    appendHeaderLineIfSet(text, "Content-Security-Policy: ", getContentSecurityPolicy());
    // The empty line ends the header block; the body follows directly after it.
    text += "\r\n";
    return true;
}

namespace {

/// Gzips or un-gzips the body as the request and the response's flags decide;
/// true when the body goes out gzipped.
bool prepareBody(const HttpRequest& request, HttpResponse& response) {
    // Plain substring test: "x-gzip" and "gzip;q=0" count as accepting gzip too.
    const bool gzip = response.isCompressionAllowed() && request.getAcceptEncoding().find("gzip") != std::string::npos;
    // Four cases: gzip for a plain body compresses it; no gzip for a gzipped body decompresses it;
    // the other two leave it. setBody also sets Content-Length to the new size, which writeHeaders
    // prints.
    if (gzip && !response.isBodyCompressed()) {
        response.setBody(gzipCompress(response.getBody()), false, false);
    } else if (!gzip && response.isBodyCompressed()) {
        response.setBody(gzipDecompress(response.getBody()), false, false);
    }
    return gzip;
}

}  // namespace

// prepareBody must run before writeHeaders, because it decides on gzip and may replace the body
// and its Content-Length.
bool HttpResponse::writeResponse(const HttpRequest& request, HttpResponse& response, std::ostream& out) {
    response.writeHeaders(prepareBody(request, response), out);
    out.write(response.getBody().data(), static_cast<std::streamsize>(response.getBody().size()));
    return true;
}

// The text takes no more room than it needs: a connection may keep it queued for long. The header block
// is written to a scratch text of the thread first, which costs no allocation once it has grown.
bool HttpResponse::writeResponse(const HttpRequest& request, HttpResponse& response, std::string& text) {
    const bool gzip = prepareBody(request, response);
    // Cleared on each call but keeps its capacity, so only the first large header block allocates
    // on a thread.
    thread_local std::string headers;
    headers.clear();
    response.writeHeaders(gzip, headers);
    // Reserving the exact total lets text grow at most once for the header block and the body.
    text.reserve(text.size() + headers.size() + response.getBody().size());
    text += headers;
    text += response.getBody();
    return true;
}

}  // namespace quenmark::http
