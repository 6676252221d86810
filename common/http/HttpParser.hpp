#pragma once

#include <boost/regex_fwd.hpp>
#include <iosfwd>
#include <string>

namespace quenmark::http {

class HttpHeader;
class HttpRequest;
class HttpResponse;

/// Reads an HTTP/1.1 header block from a stream into a request or response.
/// Reading stops right after the empty line that ends the block, so body
/// bytes stay in the stream. Headers without a field are logged and dropped.
/// Stateless: any number of threads may parse at once.
class HttpParser {
public:
    virtual ~HttpParser() = default;

    /// Fills request from the request line and header lines; raises
    /// HttpParsingException for an empty block, a malformed request line or a
    /// bad Content-Length.
    static void parseRequestHeaders(HttpRequest& request, std::istream& in);
    /// Fills response from the status line and header lines; raises
    /// HttpParsingException for an empty block, a malformed status line or a
    /// bad Content-Length.
    static void parseResponseHeaders(HttpResponse& response, std::istream& in);
    /// Stores a header of the common table; false when name is not in it.
    /// name must be trimmed and lower-cased.
    static bool parseHeader(HttpHeader& message, const std::string& name, std::string value);
    /// Stores a header of the request table; false when name is not in it.
    static bool parseRequestHeader(HttpRequest& request, const std::string& name, std::string value);
    /// Stores a header of the response table; false when name is not in it.
    static bool parseResponseHeader(HttpResponse& response, const std::string& name, std::string value);

private:
    static void parseRequestLine(HttpRequest& request, const std::string& line);
    static void parseStatusLine(HttpResponse& response, const std::string& line);

    static const boost::regex s_statusLineRegex;
    static const boost::regex s_urlRegex;
};

}  // namespace quenmark::http
