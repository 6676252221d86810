#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include "common/http/HttpHeader.hpp"

namespace quenmark::http {

// Request-only text fields with a has-operation: (accessor name, member).
#define QUENMARK_HTTP_REQUEST_TEXT_FIELDS(X)          \
    X(UserAgent, userAgent)                           \
    X(Host, host)                                     \
    X(Origin, origin)                                 \
    X(Referer, referer)                               \
    X(SecChUa, secChUa)                               \
    X(SecChUaMobile, secChUaMobile)                   \
    X(SecChUaPlatform, secChUaPlatform)               \
    X(SecChUaPlatformVersion, secChUaPlatformVersion) \
    X(SecChUaArch, secChUaArch)                       \
    X(SecChUaBitness, secChUaBitness)                 \
    X(SecChUaModel, secChUaModel)                     \
    X(SecChUaFullVersion, secChUaFullVersion)         \
    X(IfNoneMatch, ifNoneMatch)

// Request-only list fields.
#define QUENMARK_HTTP_REQUEST_LIST_FIELDS(X)                  \
    X(AccessControlRequestMethod, accessControlRequestMethod) \
    X(AccessControlRequestHeaders, accessControlRequestHeaders)

/// An HTTP request: the common fields plus the request-only header fields,
/// the query parameters and the body.
class HttpRequest : public HttpHeader {
public:
    /// Content-Type "text/plain", version "1.1", everything else empty.
    explicit HttpRequest(AuthInfoPtr owner);
    /// Method, URI (one trailing "/" removed), query (through setQueryString) and version.
    HttpRequest(AuthInfoPtr owner, std::string method, std::string uri, std::string query, std::string version);
    /// Takes over every field; the source is left empty.
    HttpRequest(HttpRequest&& other) noexcept;
    /// Base part first, then the request fields; the source is left empty.
    HttpRequest& operator=(HttpRequest&& other) noexcept;
    ~HttpRequest() override;

    // clang-format off
    /// User-Agent, Host, Origin, Referer, the Sec-CH-UA fields and If-None-Match: get, has, set.
    QUENMARK_HTTP_REQUEST_TEXT_FIELDS(QUENMARK_HTTP_VIRTUAL_TEXT)
    /// The Access-Control-Request lists: get, get…List, has, set, add, set…List.
    QUENMARK_HTTP_REQUEST_LIST_FIELDS(QUENMARK_HTTP_VIRTUAL_LIST)
    /// If-Modified-Since: text and time views.
    QUENMARK_HTTP_VIRTUAL_DATE(IfModifiedSince, ifModifiedSince)
    // clang-format on

    /// True when both Access-Control-Request fields are set.
    virtual bool isPreflightRequest() const;
    /// The body bytes.
    virtual const std::string& getBody() const { return body; }
    /// Moves the body out and sets Content-Length to 0.
    virtual std::string takeBody();
    /// Stores the body and sets Content-Length to its size (low 32 bits).
    virtual void setBody(std::string value);
    /// The value of a query parameter; "" when absent.
    virtual const std::string& getQueryParameter(const std::string& name) const;
    /// Stores the query text less its first character and adds its name=value pairs.
    void setQueryString(std::string query);

    /// Empties the request fields for the next request; keeps the Sec-CH-UA
    /// fields and the query parameters.
    void reset() override;

    /// Writes the request as HTTP/1.1 text; always true.
    bool writeRequest(std::ostream& out);

private:
    // clang-format off
    QUENMARK_HTTP_REQUEST_TEXT_FIELDS(QUENMARK_HTTP_TEXT_MEMBER)
    QUENMARK_HTTP_REQUEST_LIST_FIELDS(QUENMARK_HTTP_LIST_MEMBER)
    // clang-format on
    DateField ifModifiedSince;
    std::string body;
    std::string queryString;
    std::map<std::string, std::string> queryParameters;
};

}  // namespace quenmark::http
