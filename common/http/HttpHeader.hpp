#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/http/FieldAccessors.hpp"

namespace quenmark::authentication {
class AuthInfo;
}

namespace quenmark::http {

// List headers shared by requests and responses: (accessor name, member).
#define QUENMARK_HTTP_HEADER_LIST_FIELDS(X)           \
    X(Accept, accept)                                 \
    X(AcceptEncoding, acceptEncoding)                 \
    X(AcceptLanguage, acceptLanguage)                 \
    X(Connection, connection)                         \
    X(CacheControl, cacheControl)                     \
    X(Pragma, pragma)                                 \
    X(TransferEncoding, transferEncoding)             \
    X(Upgrade, upgrade)                               \
    X(SecWebSocketVersion, secWebSocketVersion)       \
    X(SecWebSocketProtocol, secWebSocketProtocol)     \
    X(SecWebSocketExtensions, secWebSocketExtensions) \
    X(SecWebSocketKey, secWebSocketKey)               \
    X(XForwardedFor, xForwardedFor)

// Text fields without a has-operation.
#define QUENMARK_HTTP_HEADER_PLAIN_FIELDS(X) \
    X(Method, method)                        \
    X(Version, version)                      \
    X(Authorization, authorization)          \
    X(RdgConnectionId, rdgConnectionId)      \
    X(RdgCorrelationId, rdgCorrelationId)    \
    X(RdgUserId, rdgUserId)                  \
    X(SecFetchDest, secFetchDest)            \
    X(SecFetchMode, secFetchMode)            \
    X(SecFetchSite, secFetchSite)            \
    X(SecFetchUser, secFetchUser)

/// Common base of HttpRequest and HttpResponse: the request line, the header
/// fields both share (each a typed member of its own), the cookies and the
/// owning connection's AuthInfo, which supplies the log prefix.
class HttpHeader {
public:
    /// The connection identity that owns a message; may be null.
    using AuthInfoPtr = std::shared_ptr<authentication::AuthInfo>;

    HttpHeader(const HttpHeader&) = delete;
    HttpHeader& operator=(const HttpHeader&) = delete;
    /// Member by member; the source is left with empty texts, maps and owner.
    HttpHeader& operator=(HttpHeader&& other) noexcept;
    virtual ~HttpHeader();

    // clang-format off
    /// List headers: get<X> (joined text), get<X>List, has<X>, set<X>, add<X>, set<X>List.
    QUENMARK_HTTP_HEADER_LIST_FIELDS(QUENMARK_HTTP_VIRTUAL_LIST)
    /// Content-Type: get, has, set.
    QUENMARK_HTTP_VIRTUAL_TEXT(ContentType, contentType)
    /// Date: getDate (text), getDateTime, hasDate, setDate, setDateTime.
    QUENMARK_HTTP_VIRTUAL_DATE(Date, date)
    /// Method, version, Authorization and the rdg- and sec-fetch- fields: get and set.
    QUENMARK_HTTP_HEADER_PLAIN_FIELDS(QUENMARK_HTTP_VIRTUAL_PLAIN)
    // clang-format on

    /// The owner's log prefix; "" without an owner.
    virtual std::string getLogPrefix() const;
    /// The owning connection's identity; may be null.
    virtual const AuthInfoPtr& getAuthInfo() const { return owner; }
    /// The URI as stored (one trailing "/" removed).
    virtual const std::string& getUri() const { return uri; }
    /// Stores the URI less one trailing "/".
    virtual void setUri(std::string value);
    /// The Content-Length value.
    virtual std::uint32_t getContentLength() const { return contentLength; }
    /// Stores the Content-Length value.
    virtual void setContentLength(std::uint32_t length) { contentLength = length; }
    /// Whether the writers emit Content-Length.
    virtual bool getSendContentLength() const { return sendContentLength; }
    /// Sets whether the writers emit Content-Length.
    virtual void setSendContentLength(bool send) { sendContentLength = send; }

    /// The last raw Cookie header text given.
    virtual const std::string& getCookieHeader() const { return cookieHeader; }
    /// True when the cookie header text is not empty.
    virtual bool hasCookieHeader() const { return !cookieHeader.empty(); }
    /// Adds the cookies of the text to the map (the map is not emptied), then stores the text.
    virtual void setCookieHeader(std::string value);
    /// The value of a cookie; raises CookieException when it is absent.
    virtual const std::string& getCookie(const std::string& name) const;
    /// True when the cookie exists (exact, case-sensitive name).
    virtual bool hasCookie(const std::string& name) const;
    /// Adds the name=value pairs of a Cookie header text to the map.
    virtual void parseCookies(const std::string& text);

    /// Empties the per-message fields for the next message; keeps Upgrade, the
    /// Sec-WebSocket fields, X-Forwarded-For and the owner.
    virtual void reset();

protected:
    /// Method, URI and version; Content-Type empty.
    HttpHeader(AuthInfoPtr owner, std::string method, std::string uri, std::string version);
    /// Content-Type and version; method and URI empty.
    HttpHeader(AuthInfoPtr owner, std::string contentType, std::string version);
    /// Member by member, as the move assignment.
    HttpHeader(HttpHeader&& other) noexcept;

private:
    // clang-format off
    QUENMARK_HTTP_HEADER_LIST_FIELDS(QUENMARK_HTTP_LIST_MEMBER)
    QUENMARK_HTTP_HEADER_PLAIN_FIELDS(QUENMARK_HTTP_TEXT_MEMBER)
    // clang-format on
    std::string contentType;
    DateField date;
    AuthInfoPtr owner;
    std::string uri;
    std::uint32_t contentLength = 0;
    std::map<std::string, std::string> cookies;
    std::string cookieHeader;
    bool sendContentLength = true;
};

}  // namespace quenmark::http
