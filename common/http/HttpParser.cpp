#include "common/http/HttpParser.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <locale>
#include <optional>
#include <string_view>
#include <type_traits>

#include "common/http/HttpRequest.hpp"
#include "common/http/HttpResponse.hpp"
#include "common/platform/ControlCharacters.hpp"
#include "common/utils/HttpParsingException.hpp"

namespace quenmark::http {

const boost::regex HttpParser::s_statusLineRegex("HTTP\\/([^ ]*)\\s([^ ]*)\\s(.*)");
const boost::regex HttpParser::s_urlRegex(
    "^"
    "((http[s]?)://)?"
    "(([^@/:\\s]+)@)?"
    "([^@/:\\s]+)"
    "(:([0-9]{1,5}))?"
    "(/[^:#?\\s]*)?"
    "(\\?(([^?;&#=]+=[^?;&#=]+)([;|&]([^?;&#=]+=[^?;&#=]+))*))?"
    "(#([^#\\s]*))?"
    "$");

namespace {

constexpr std::size_t kHeaderExcerptBytes = 100;
constexpr std::size_t kStatusLineExcerptBytes = 1000;
constexpr int kUrlPathGroup = 8;

log4cplus::Logger initLoggerHttpParser() { return log4cplus::Logger::getInstance("HttpParser"); }

// Not const: the log macros copy a const logger, and with it its shared
// reference count, at every statement, even when the level is off.
log4cplus::Logger& logger() {
    static log4cplus::Logger instance = initLoggerHttpParser();
    return instance;
}

[[noreturn]] void throwInvalidRequest(const char* function, int line) {
    throw HttpParsingException("Invalid HTTP request", __FILE__, function, line, 0);
}

// ---- Request line ------------------------------------------------------------
//
// A request line is the whole of
//   (OPTIONS|POST|GET|HEAD|PUT|DELETE|RPC_OUT_DATA|RPC_IN_DATA|RDG_OUT_DATA|RDG_IN_DATA)
//   \s+([^?\s]+)((?:[?&][^&\s]+)*)\s+HTTP/(.*)
// with the groups method, path, query and version, split as a backtracking
// matcher splits them (\s in the classic locale). It is split by hand in one
// pass: a matcher takes about as long as the rest of the parse, and a target
// with many "&" before a failing query had it retry from every "&".

constexpr std::string_view kMethods[] = {"OPTIONS", "POST",         "GET",         "HEAD",         "PUT",
                                         "DELETE",  "RPC_OUT_DATA", "RPC_IN_DATA", "RDG_OUT_DATA", "RDG_IN_DATA"};

struct RequestLineParts {
    std::string_view method;
    std::string_view path;
    std::string_view query;  // with its first "?" or "&"
    std::string_view version;
};

/// \s in the classic locale.
bool isRegexSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/// No method is a prefix of another, so at most one fits.
std::size_t methodLength(std::string_view line) {
    for (const auto method : kMethods) {
        if (line.substr(0, method.size()) == method) {
            return method.size();
        }
    }
    return 0;
}

std::size_t skipSpaces(std::string_view line, std::size_t position) {
    while (position < line.size() && isRegexSpace(line[position])) {
        ++position;
    }
    return position;
}

/// Where the target splits into a path ([^?\s]+) and a query ((?:[?&][^&\s]+)*):
/// at the first "?", or, when the query cannot start there, at the last "&"
/// before it (never the first byte: the path needs one); npos when neither fits.
std::size_t queryStart(std::string_view target) {
    if (target.empty() || target.front() == '?') {
        return std::string_view::npos;
    }
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        return target.size();
    }
    const auto query = target.substr(question);
    if (query.find("&&") != std::string_view::npos || query.back() == '&') {
        return std::string_view::npos;
    }
    if (query.size() >= 2 && query[1] != '&') {
        return question;
    }
    const auto ampersand = target.rfind('&', question);
    return ampersand == 0 ? std::string_view::npos : ampersand;
}

std::optional<RequestLineParts> splitRequestLine(std::string_view line) {
    const std::size_t methodEnd = methodLength(line);
    if (methodEnd == 0 || methodEnd >= line.size() || !isRegexSpace(line[methodEnd])) {
        return std::nullopt;
    }
    const std::size_t targetStart = skipSpaces(line, methodEnd);
    std::size_t targetEnd = targetStart;
    while (targetEnd < line.size() && !isRegexSpace(line[targetEnd])) {
        ++targetEnd;
    }
    const std::size_t versionStart = skipSpaces(line, targetEnd);
    if (targetEnd == line.size() || line.substr(versionStart, 5) != "HTTP/") {
        return std::nullopt;
    }
    const auto target = line.substr(targetStart, targetEnd - targetStart);
    const auto split = queryStart(target);
    if (split == std::string_view::npos) {
        return std::nullopt;
    }
    return RequestLineParts{line.substr(0, methodEnd), target.substr(0, split), target.substr(split),
                            line.substr(versionStart + 5)};
}

// ---- Log masking -----------------------------------------------------------

/// Cuts the text after the first "/" that follows "/v1/sendWOL/" (any case),
/// so the SecureOn password behind the MAC part never reaches a log.
std::string withoutSecureOnPassword(const std::string& text) {
    static constexpr std::string_view kRoute = "/v1/sendwol/";
    const auto found = std::search(text.begin(), text.end(), kRoute.begin(), kRoute.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
    if (found == text.end()) {
        return text;
    }
    const auto macStart = static_cast<std::size_t>(found - text.begin()) + kRoute.size();
    const auto slash = text.find('/', macStart);
    return slash == std::string::npos ? text : text.substr(0, slash + 1);
}

/// Client text as it may be logged: no SecureOn password, bounded, control characters escaped.
std::string loggable(const std::string& text) { return platform::escapeClientText(withoutSecureOnPassword(text)); }

/// The logged part of a header line: at most 100 bytes, credentials cut after the first ":".
std::string headerExcerpt(const std::string& line, const std::string& name, std::size_t colon) {
    const bool credential = name == "authorization" || name == "cookie" || name == "proxy-authorization";
    const std::size_t length = credential ? std::min(kHeaderExcerptBytes, colon + 1) : kHeaderExcerptBytes;
    return loggable(line.substr(0, length));
}

// ---- Conversions -----------------------------------------------------------

/// Reads an unsigned decimal as a 32-bit stoul does: leading white space, one
/// sign ("-" negates modulo 2^32), digits up to the first other character.
/// Empty when there is no digit or the digits exceed 4294967295.
std::optional<std::uint32_t> toUint32(const std::string& text) {
    std::size_t position = 0;
    while (position < text.size() && isRegexSpace(text[position])) {
        ++position;
    }
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    std::uint64_t value = 0;
    const std::size_t firstDigit = position;
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
        value = value * 10 + static_cast<std::uint64_t>(text[position] - '0');
        if (value > UINT32_MAX) {
            return std::nullopt;
        }
    }
    if (position == firstDigit) {
        return std::nullopt;
    }
    const auto result = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

std::uint32_t toContentLength(const HttpHeader& message, const std::string& text) {
    const auto length = toUint32(text);
    if (!length) {
        LOG4CPLUS_ERROR(logger(), message.getLogPrefix() << "cannot convert content length to an uint32_t!");
        throwInvalidRequest("quenmark::http::HttpParser::parseHeader", __LINE__);
    }
    return *length;
}

/// atoi truncated to 16 bits: a non-numeric code gives 0.
std::uint16_t toStatusCode(const std::string& text) {
    const long long value = std::clamp<long long>(std::strtoll(text.c_str(), nullptr, 10), INT_MIN, INT_MAX);
    return static_cast<std::uint16_t>(static_cast<int>(value));
}

// ---- Header tables -----------------------------------------------------------

template <typename Message>
struct HeaderAction {
    std::string_view name;
    void (*apply)(Message&, std::string&&);
};

const HeaderAction<HttpRequest> kRequestActions[] = {
    {"user-agent", [](HttpRequest& r, std::string&& v) { r.setUserAgent(std::move(v)); }},
    {"host", [](HttpRequest& r, std::string&& v) { r.setHost(std::move(v)); }},
    {"access-control-request-method",
     [](HttpRequest& r, std::string&& v) { r.setAccessControlRequestMethod(std::move(v)); }},
    {"access-control-request-headers",
     [](HttpRequest& r, std::string&& v) { r.setAccessControlRequestHeaders(std::move(v)); }},
    {"origin", [](HttpRequest& r, std::string&& v) { r.setOrigin(std::move(v)); }},
    {"referer", [](HttpRequest& r, std::string&& v) { r.setReferer(std::move(v)); }},
    {"sec-ch-ua", [](HttpRequest& r, std::string&& v) { r.setSecChUa(std::move(v)); }},
    {"sec-ch-ua-mobile", [](HttpRequest& r, std::string&& v) { r.setSecChUaMobile(std::move(v)); }},
    {"sec-ch-ua-platform", [](HttpRequest& r, std::string&& v) { r.setSecChUaPlatform(std::move(v)); }},
    {"sec-ch-ua-platform-version", [](HttpRequest& r, std::string&& v) { r.setSecChUaPlatformVersion(std::move(v)); }},
    {"sec-ch-ua-arch", [](HttpRequest& r, std::string&& v) { r.setSecChUaArch(std::move(v)); }},
    {"sec-ch-ua-bitness", [](HttpRequest& r, std::string&& v) { r.setSecChUaBitness(std::move(v)); }},
    {"sec-ch-ua-model", [](HttpRequest& r, std::string&& v) { r.setSecChUaModel(std::move(v)); }},
    {"sec-ch-ua-full-version", [](HttpRequest& r, std::string&& v) { r.setSecChUaFullVersion(std::move(v)); }},
    {"if-modified-since", [](HttpRequest& r, std::string&& v) { r.setIfModifiedSince(std::move(v)); }},
    {"if-none-match", [](HttpRequest& r, std::string&& v) { r.setIfNoneMatch(std::move(v)); }},
};

const HeaderAction<HttpResponse> kResponseActions[] = {
    {"server", [](HttpResponse& r, std::string&& v) { r.setServer(std::move(v)); }},
    {"sec-websocket-accept", [](HttpResponse& r, std::string&& v) { r.setSecWebSocketAccept(std::move(v)); }},
    {"access-control-allow-origin",
     [](HttpResponse& r, std::string&& v) { r.setAccessControlAllowOrigin(std::move(v)); }},
    {"access-control-allow-credentials",
     [](HttpResponse& r, std::string&& v) { r.setAccessControlAllowCredentials(std::move(v)); }},
    {"access-control-allow-methods",
     [](HttpResponse& r, std::string&& v) { r.setAccessControlAllowMethods(std::move(v)); }},
    {"access-control-allow-headers",
     [](HttpResponse& r, std::string&& v) { r.setAccessControlAllowHeaders(std::move(v)); }},
    {"access-control-max-age", [](HttpResponse& r, std::string&& v) { r.setAccessControlMaxAge(std::move(v)); }},
    {"access-control-expose-headers",
     [](HttpResponse& r, std::string&& v) { r.setAccessControlExposeHeaders(std::move(v)); }},
    {"vary", [](HttpResponse& r, std::string&& v) { r.setVary(std::move(v)); }},
    {"content-disposition", [](HttpResponse& r, std::string&& v) { r.setContentDisposition(std::move(v), true); }},
    {"last-modified", [](HttpResponse& r, std::string&& v) { r.setLastModified(std::move(v)); }},
    {"expires", [](HttpResponse& r, std::string&& v) { r.setExpires(std::move(v)); }},
    {"accept-ranges", [](HttpResponse& r, std::string&& v) { r.setAcceptRanges(std::move(v)); }},
    {"etag", [](HttpResponse& r, std::string&& v) { r.setETag(std::move(v)); }},
    {"link", [](HttpResponse& r, std::string&& v) { r.setLink(std::move(v)); }},
    {"replay-nonce", [](HttpResponse& r, std::string&& v) { r.setReplayNonce(std::move(v)); }},
    {"location", [](HttpResponse& r, std::string&& v) { r.setLocation(std::move(v)); }},
    {"x-frame-options", [](HttpResponse& r, std::string&& v) { r.setXFrameOptions(std::move(v)); }},
    {"strict-transport-security", [](HttpResponse& r, std::string&& v) { r.setStrictTransportSecurity(std::move(v)); }},
    {"x-content-type-options", [](HttpResponse& r, std::string&& v) { r.setXContentTypeOptions(std::move(v)); }},
};

const HeaderAction<HttpHeader> kCommonActions[] = {
    {"content-length", [](HttpHeader& m, std::string&& v) { m.setContentLength(toContentLength(m, v)); }},
    {"accept", [](HttpHeader& m, std::string&& v) { m.addAccept(v); }},
    {"accept-encoding", [](HttpHeader& m, std::string&& v) { m.addAcceptEncoding(v); }},
    {"accept-language", [](HttpHeader& m, std::string&& v) { m.addAcceptLanguage(v); }},
    {"cookie", [](HttpHeader& m, std::string&& v) { m.setCookieHeader(std::move(v)); }},
    {"connection", [](HttpHeader& m, std::string&& v) { m.addConnection(v); }},
    {"cache-control", [](HttpHeader& m, std::string&& v) { m.addCacheControl(v); }},
    {"authorization", [](HttpHeader& m, std::string&& v) { m.setAuthorization(std::move(v)); }},
    {"pragma", [](HttpHeader& m, std::string&& v) { m.addPragma(v); }},
    {"transfer-encoding", [](HttpHeader& m, std::string&& v) { m.addTransferEncoding(v); }},
    {"rdg-connection-id", [](HttpHeader& m, std::string&& v) { m.setRdgConnectionId(std::move(v)); }},
    {"rdg-correlation-id", [](HttpHeader& m, std::string&& v) { m.setRdgCorrelationId(std::move(v)); }},
    {"rdg-user-id", [](HttpHeader& m, std::string&& v) { m.setRdgUserId(std::move(v)); }},
    {"content-type", [](HttpHeader& m, std::string&& v) { m.setContentType(std::move(v)); }},
    {"sec-fetch-dest", [](HttpHeader& m, std::string&& v) { m.setSecFetchDest(std::move(v)); }},
    {"sec-fetch-mode", [](HttpHeader& m, std::string&& v) { m.setSecFetchMode(std::move(v)); }},
    {"sec-fetch-site", [](HttpHeader& m, std::string&& v) { m.setSecFetchSite(std::move(v)); }},
    {"sec-fetch-user", [](HttpHeader& m, std::string&& v) { m.setSecFetchUser(std::move(v)); }},
    {"upgrade", [](HttpHeader& m, std::string&& v) { m.setUpgrade(std::move(v)); }},
    {"sec-websocket-version", [](HttpHeader& m, std::string&& v) { m.setSecWebSocketVersion(std::move(v)); }},
    {"sec-websocket-key", [](HttpHeader& m, std::string&& v) { m.setSecWebSocketKey(std::move(v)); }},
    {"sec-websocket-protocol", [](HttpHeader& m, std::string&& v) { m.setSecWebSocketProtocol(std::move(v)); }},
    {"date", [](HttpHeader& m, std::string&& v) { m.setDate(std::move(v)); }},
    {"x-forwarded-for", [](HttpHeader& m, std::string&& v) { m.setXForwardedFor(std::move(v)); }},
};

/// Applies the table's action for name; value is moved from only when one is found.
template <typename Target, std::size_t N, typename Message>
bool applyAction(const HeaderAction<Target> (&table)[N], Message& message, const std::string& name,
                 std::string& value) {
    for (const auto& action : table) {
        if (std::string_view(name) == action.name) {
            action.apply(message, std::move(value));
            return true;
        }
    }
    return false;
}

bool applySpecific(HttpRequest& request, const std::string& name, std::string& value) {
    return applyAction(kRequestActions, request, name, value);
}

bool applySpecific(HttpResponse& response, const std::string& name, std::string& value) {
    return applyAction(kResponseActions, response, name, value);
}

/// Header names and values are trimmed and names lower-cased by the rules of
/// the default locale. Nothing in the program sets a global locale, so that is
/// the classic one, whose facet lives as long as the program: taking it once
/// spares each header block a copy of the global locale, whose reference count
/// all threads share, and a facet lookup.
const std::ctype<char>& classicCtype() {
    static const std::ctype<char>& facet = std::use_facet<std::ctype<char>>(std::locale::classic());
    return facet;
}

/// text[begin, end) less white space at both ends, by ctype's classification.
std::string trimmed(const std::string& text, std::size_t begin, std::size_t end, const std::ctype<char>& ctype) {
    while (begin < end && ctype.is(std::ctype_base::space, text[begin])) {
        ++begin;
    }
    while (end > begin && ctype.is(std::ctype_base::space, text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

template <typename Message>
void parseHeaderLine(Message& message, const std::string& line, const std::ctype<char>& ctype, bool logSplitFailure) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
        if (logSplitFailure) {
            LOG4CPLUS_TRACE(logger(), message.getLogPrefix()
                                          << "split of line : '" << line.substr(0, kHeaderExcerptBytes) << "' failed!");
        }
        return;
    }
    std::string name = trimmed(line, 0, colon, ctype);
    std::string value = trimmed(line, colon + 1, line.size(), ctype);
    ctype.tolower(name.data(), name.data() + name.size());
    const bool handled = applySpecific(message, name, value) || applyAction(kCommonActions, message, name, value);
    LOG4CPLUS_TRACE(logger(), message.getLogPrefix() << (handled ? "http header: '" : "not handled http header: '")
                                                     << headerExcerpt(line, name, colon) << "'");
}

/// Reads the header block line by line: the first line goes to firstLine, the
/// others to the header tables. Returns after the "\r" line or at the end of the stream.
template <typename Message, typename FirstLine>
void readHeaderBlock(Message& message, std::istream& in, const char* function, FirstLine firstLine) {
    const auto& ctype = classicCtype();
    bool firstLineRead = false;
    std::string line;
    while (std::getline(in, line)) {
        if (std::string_view(line) == "\r") {  // a length test, not a strlen per line
            if (!firstLineRead) {
                throw HttpParsingException("Invalid (empty) HTTP request", __FILE__, function, __LINE__, 0);
            }
            return;
        }
        if (line.empty()) {
            continue;
        }
        if (line.back() == '\r') {
            line.pop_back();
        }
        if (!firstLineRead) {
            firstLine(line);
            firstLineRead = true;
        } else {
            parseHeaderLine(message, line, ctype, std::is_same_v<Message, HttpResponse>);
        }
    }
}

}  // namespace

void HttpParser::parseRequestHeaders(HttpRequest& request, std::istream& in) {
    readHeaderBlock(request, in, "quenmark::http::HttpParser::parseRequestHeaders",
                    [&request](const std::string& line) { parseRequestLine(request, line); });
}

void HttpParser::parseResponseHeaders(HttpResponse& response, std::istream& in) {
    readHeaderBlock(response, in, "quenmark::http::HttpParser::parseResponseHeaders",
                    [&response](const std::string& line) { parseStatusLine(response, line); });
}

void HttpParser::parseRequestLine(HttpRequest& request, const std::string& line) {
    const auto parts = splitRequestLine(line);
    if (!parts) {
        LOG4CPLUS_TRACE(logger(), request.getLogPrefix()
                                      << "Not a valid HTTP request! Request was: " << loggable(line));
        throwInvalidRequest("quenmark::http::HttpParser::parseRequestHeaders", __LINE__);
    }
    std::string uri(parts->path);
    // The host part of s_urlRegex is mandatory and holds no "/", so an
    // origin-form target (the usual one) never matches it.
    boost::smatch url;
    if (uri.front() != '/' && boost::regex_match(uri, url, s_urlRegex)) {
        uri = url[kUrlPathGroup].str();  // absolute form, host name or "*": keep the path only
    }
    request.setMethod(std::string(parts->method));
    request.setUri(uri);
    request.setQueryString(std::string(parts->query));
    request.setVersion(std::string(parts->version));
    LOG4CPLUS_TRACE(logger(), request.getLogPrefix() << "Requesting URI: " << loggable(uri));
}

void HttpParser::parseStatusLine(HttpResponse& response, const std::string& line) {
    boost::smatch match;
    if (!boost::regex_match(line, match, s_statusLineRegex)) {
        LOG4CPLUS_TRACE(logger(), response.getLogPrefix() << "Not a valid HTTP request ? Request was: "
                                                          << platform::escapeClientText(line));
        throwInvalidRequest("quenmark::http::HttpParser::parseResponseHeaders", __LINE__);
    }
    response.setVersion("HTTP/" + match[1].str());
    response.setStatusCode(toStatusCode(match[2].str()));
    LOG4CPLUS_TRACE(logger(), response.getLogPrefix()
                                  << "http header: '" << line.substr(0, kStatusLineExcerptBytes) << "'");
}

bool HttpParser::parseHeader(HttpHeader& message, const std::string& name, std::string value) {
    return applyAction(kCommonActions, message, name, value);
}

bool HttpParser::parseRequestHeader(HttpRequest& request, const std::string& name, std::string value) {
    return applyAction(kRequestActions, request, name, value);
}

bool HttpParser::parseResponseHeader(HttpResponse& response, const std::string& name, std::string value) {
    return applyAction(kResponseActions, response, name, value);
}

}  // namespace quenmark::http
