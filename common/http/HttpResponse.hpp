#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/http/ContentDisposition.hpp"
#include "common/http/HttpHeader.hpp"

namespace quenmark::http {

class HttpRequest;

// Response-only text fields with plain (not virtual) accessors: (accessor name, member).
#define QUENMARK_HTTP_RESPONSE_TEXT_FIELDS(X)                       \
    X(SecWebSocketAccept, secWebSocketAccept)                       \
    X(Server, server)                                               \
    X(AcceptRanges, acceptRanges)                                   \
    X(ETag, eTag)                                                   \
    X(AccessControlAllowCredentials, accessControlAllowCredentials) \
    X(ReplayNonce, replayNonce)                                     \
    X(Location, location)                                           \
    X(StrictTransportSecurity, strictTransportSecurity)             \
    X(XFrameOptions, xFrameOptions)                                 \
    X(XContentTypeOptions, xContentTypeOptions)                     \
    X(ContentSecurityPolicy, contentSecurityPolicy)                 \
    X(ReferrerPolicy, referrerPolicy)

// Response-only list fields with plain (not virtual) accessors.
#define QUENMARK_HTTP_RESPONSE_LIST_FIELDS(X)                 \
    X(Allow, allow)                                           \
    X(AccessControlAllowOrigin, accessControlAllowOrigin)     \
    X(AccessControlAllowMethods, accessControlAllowMethods)   \
    X(AccessControlAllowHeaders, accessControlAllowHeaders)   \
    X(AccessControlMaxAge, accessControlMaxAge)               \
    X(AccessControlExposeHeaders, accessControlExposeHeaders) \
    X(AcceptCH, acceptCH)                                     \
    X(Link, link)

/// An HTTP response: the common fields plus status, the response-only header
/// fields, the body with its compression flags, the WWW-Authenticate
/// challenges, Persistent-Auth, the Content-Disposition and the handler the
/// connection attaches to the write of the response.
class HttpResponse : public HttpHeader {
public:
    /// Told when the serialised response has been written or the write failed.
    using WriteCompletionHandler = std::function<void(const boost::system::error_code&, std::size_t)>;

    /// Status code, Content-Type and charset; version "1.1", everything else empty.
    HttpResponse(AuthInfoPtr owner, int statusCode, std::string contentType, std::string charset);
    HttpResponse& operator=(HttpResponse&&) = delete;
    ~HttpResponse() override;

    // clang-format off
    /// Response-only text headers: get, has, set.
    QUENMARK_HTTP_RESPONSE_TEXT_FIELDS(QUENMARK_HTTP_NONVIRTUAL_TEXT)
    /// Response-only list headers: get, get…List, has, set, add, set…List.
    QUENMARK_HTTP_RESPONSE_LIST_FIELDS(QUENMARK_HTTP_NONVIRTUAL_LIST)
    /// Vary: get, has, set.
    QUENMARK_HTTP_VIRTUAL_TEXT(Vary, vary)
    /// Charset appended to Content-Type by the writer: get, set.
    QUENMARK_HTTP_VIRTUAL_PLAIN(Charset, charset)
    /// Expires: text and time views.
    QUENMARK_HTTP_VIRTUAL_DATE(Expires, expires)
    /// Last-Modified: text and time views.
    QUENMARK_HTTP_VIRTUAL_DATE(LastModified, lastModified)
    // clang-format on

    /// The status code.
    virtual std::uint16_t getStatusCode() const { return statusCode; }
    /// Stores the status code; the status text follows at the next getStatusText.
    virtual void setStatusCode(std::uint16_t code) { statusCode = code; }
    /// The code and its reason phrase, worked out from the code on every call.
    virtual const std::string& getStatusText() const;
    /// Sets the status text from the status code.
    virtual void setStatusTextFromCode() const;

    /// The body bytes.
    virtual const std::string& getBody() const { return body; }
    /// Stores the body, sets Content-Length to its size (low 32 bits) and both flags.
    virtual void setBody(std::string value, bool compressionAllowed, bool bodyCompressed);
    /// Whether the writer may gzip the body for a client that accepts gzip.
    virtual bool isCompressionAllowed() const { return compressionAllowed; }
    /// Whether the body already holds gzip data.
    virtual bool isBodyCompressed() const { return bodyCompressed; }

    /// Empties the WWW-Authenticate challenges.
    virtual void clearWwwAuthenticate() { wwwAuthenticate.clear(); }
    /// Appends a WWW-Authenticate challenge.
    virtual void addWwwAuthenticate(const std::string& challenge) { wwwAuthenticate.push_back(challenge); }
    /// Replaces the WWW-Authenticate challenges.
    virtual void setWwwAuthenticate(const std::vector<std::string>& challenges) { wwwAuthenticate = challenges; }
    /// The WWW-Authenticate challenges, one header line each.
    virtual const std::vector<std::string>& getWwwAuthenticate() const { return wwwAuthenticate; }

    /// Whether Persistent-Auth was set.
    virtual bool hasPersistentAuth() const { return persistentAuthSet; }
    /// The Persistent-Auth value.
    virtual bool getPersistentAuth() const { return persistentAuth; }
    /// Marks Persistent-Auth as set and stores the value.
    virtual void setPersistentAuth(bool value);

    /// True when the raw Content-Disposition text is not empty.
    virtual bool hasContentDisposition() const { return !contentDisposition.empty(); }
    /// The raw Content-Disposition text.
    virtual const std::string& getContentDisposition() const { return contentDisposition; }
    /// Stores the raw text; with parse, first parses it into the object (which is not reset).
    virtual void setContentDisposition(std::string value, bool parse);
    /// The parsed Content-Disposition.
    virtual ContentDisposition& getContentDispositionObject() { return contentDispositionObject; }

    /// True when an element of the Transfer-Encoding list is "chunked", ignoring case.
    virtual bool isChunked() const;

    /// Replaces the write-completion handler.
    virtual void setWriteCompletionHandler(WriteCompletionHandler handler);
    /// A copy of the write-completion handler; empty when none is set.
    virtual WriteCompletionHandler getWriteCompletionHandler() const { return writeCompletionHandler; }

    /// Empties the response for the next request: status 200, no body, flags
    /// false; keeps Replay-Nonce and X-Content-Type-Options.
    void reset() override;

    /// Writes the status line and header lines, with "Content-Encoding: gzip" when gzip; always true.
    bool writeHeaders(bool gzip, std::ostream& out) const;
    /// Appends what writeHeaders writes to a stream to text; always true.
    bool writeHeaders(bool gzip, std::string& text) const;
    /// Writes response as HTTP/1.1 text, gzipping or un-gzipping its body as the
    /// request and the flags decide (which may replace the body); always true.
    static bool writeResponse(const HttpRequest& request, HttpResponse& response, std::ostream& out);
    /// Appends what writeResponse writes to a stream to text, without a stream; always true.
    static bool writeResponse(const HttpRequest& request, HttpResponse& response, std::string& text);

private:
    // clang-format off
    QUENMARK_HTTP_RESPONSE_TEXT_FIELDS(QUENMARK_HTTP_TEXT_MEMBER)
    QUENMARK_HTTP_RESPONSE_LIST_FIELDS(QUENMARK_HTTP_LIST_MEMBER)
    // clang-format on
    DateField expires;
    DateField lastModified;
    std::uint16_t statusCode;
    mutable std::string statusText;
    std::string charset;
    std::vector<std::string> wwwAuthenticate;
    std::string body;
    bool compressionAllowed = false;
    bool bodyCompressed = false;
    bool persistentAuthSet = false;
    bool persistentAuth = false;
    std::string vary;
    std::string contentDisposition;
    WriteCompletionHandler writeCompletionHandler;
    ContentDisposition contentDispositionObject;
};

}  // namespace quenmark::http
