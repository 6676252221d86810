/*
 * Tests the request and response header parsing of HttpParser, driven through small helpers that
 * feed text blocks from string streams. Request lines are checked against concrete rows and
 * against a boost::regex reference grammar, over every short target built from "/a?&" and every
 * single byte. Later tests cover storing header lines in fields, Content-Length conversion, where
 * a header block starts and ends, status lines, keeping secrets and long client text out of the
 * captured log, input arriving in two reads, and writing parsed messages back out unchanged.
 */
#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <chrono>
#include <functional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "common/connection/AuthInfo.hpp"
#include "common/http/HttpParser.hpp"
#include "common/http/HttpRequest.hpp"
#include "common/http/HttpResponse.hpp"
#include "common/utils/HttpParsingException.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TestWait.hpp"

namespace {

using quenmark::http::HttpParser;
using quenmark::http::HttpParsingException;
using quenmark::http::HttpRequest;
using quenmark::http::HttpResponse;

// Seconds value the parser is expected to give for "Sun, 06 Nov 1994 08:49:37 GMT", which the
// Date, If-Modified-Since and Expires rows below all use.
constexpr std::int64_t kRfcExample = 784111777;

// Parses one header block into a request with no owner and returns it by value; any
// HttpParsingException goes to the caller.
HttpRequest parsedRequest(const std::string& block) {
    HttpRequest request(nullptr);
    std::istringstream in(block);
    HttpParser::parseRequestHeaders(request, in);
    return request;
}

/// Responses are never moved: the parse fills one made by the caller.
void parseResponse(HttpResponse& response, const std::string& block) {
    std::istringstream in(block);
    HttpParser::parseResponseHeaders(response, in);
}

// A 200 text/plain response with no owner and an empty body, ready to be filled by parseResponse.
HttpResponse freshResponse() { return HttpResponse(nullptr, 200, "text/plain", ""); }

/// The what() of the HttpParsingException that parsing raises; "" when none.
template <typename Parse>
std::string parsingFailure(Parse parse) {
    // Only HttpParsingException is caught, so any other exception type still fails the test, and
    // an empty result can only mean the parse succeeded.
    try {
        parse();
    } catch (const HttpParsingException& e) {
        return e.what();
    }
    return "";
}

std::string requestFailure(const std::string& block) {
    return parsingFailure([&block] { parsedRequest(block); });
}

// Renders a request through its own writer, so the round-trip tests compare exactly what would be
// sent.
std::string written(HttpRequest& request) {
    std::ostringstream out;
    request.writeRequest(out);
    return out.str();
}

// The fixture supplies the captured `logs` used by the TEST_F tests; the plain TEST cases below do
// not check the log.
class HttpParserTest : public quenmark::test::LogCaptureFixture {};

// ---- Request line ------------------------------------------------------------

TEST_F(HttpParserTest, ReadsValidRequestLines) {
    struct Row {
        std::string line;
        std::string method;
        std::string uri;
        std::string version;
        std::vector<std::pair<std::string, std::string>> parameters;
    };
    // Each row gives the expected method, URI, version and query values. A trailing "/" is
    // dropped, so "/" becomes an empty URI; absolute and authority forms keep only the path; "*"
    // gives an empty URI. The query starts at the first "?" or "&" that lets the rest split into
    // non-empty segments: "/a&b?" yields "/a" because "?" alone cannot form a segment.
    const Row rows[] = {
        {"GET /status HTTP/1.1", "GET", "/status", "1.1", {}},
        {"GET /v1/sendWOL/abc/ HTTP/1.1", "GET", "/v1/sendWOL/abc", "1.1", {}},
        {"GET /a?x=1&y=2 HTTP/1.1", "GET", "/a", "1.1", {{"x", "1"}, {"y", "2"}}},
        {"POST   /a \t HTTP/1.0", "POST", "/a", "1.0", {}},
        {"GET\t/a\tHTTP/1.1", "GET", "/a", "1.1", {}},
        {"GET / HTTP/1.1", "GET", "", "1.1", {}},
        {"GET http://example.test:8080/p/q HTTP/1.1", "GET", "/p/q", "1.1", {}},
        {"GET https://user@example.test/p?k=v HTTP/1.1", "GET", "/p", "1.1", {{"k", "v"}}},
        {"GET host/p HTTP/1.1", "GET", "/p", "1.1", {}},
        {"GET example.test HTTP/1.1", "GET", "", "1.1", {}},
        {"OPTIONS * HTTP/1.1", "OPTIONS", "", "1.1", {}},
        {"GET host:123456/p HTTP/1.1", "GET", "host:123456/p", "1.1", {}},
        {"GET /a&b=1?c=2 HTTP/1.1", "GET", "/a&b=1", "1.1", {{"c", "2"}}},
        {"GET /a&b? HTTP/1.1", "GET", "/a", "1.1", {}},
        {"GET /a?b?c=1 HTTP/1.1", "GET", "/a", "1.1", {}},
        {"PUT /a HTTP/", "PUT", "/a", "", {}},
        {"DELETE /a HTTP/2 and more", "DELETE", "/a", "2 and more", {}},
        {"HEAD /a HTTP/1.1", "HEAD", "/a", "1.1", {}},
        {"RPC_IN_DATA /rpc HTTP/1.1", "RPC_IN_DATA", "/rpc", "1.1", {}},
        {"RPC_OUT_DATA /rpc HTTP/1.1", "RPC_OUT_DATA", "/rpc", "1.1", {}},
        {"RDG_IN_DATA /r HTTP/1.1", "RDG_IN_DATA", "/r", "1.1", {}},
        {"RDG_OUT_DATA /r HTTP/1.1", "RDG_OUT_DATA", "/r", "1.1", {}},
    };
    for (const auto& row : rows) {
        const auto request = parsedRequest(row.line + "\r\n\r\n");
        EXPECT_EQ(request.getMethod(), row.method) << row.line;
        EXPECT_EQ(request.getUri(), row.uri) << row.line;
        EXPECT_EQ(request.getVersion(), row.version) << row.line;
        for (const auto& [name, value] : row.parameters) {
            EXPECT_EQ(request.getQueryParameter(name), value) << row.line << " / " << name;
        }
    }
}

TEST_F(HttpParserTest, RejectsInvalidRequestLines) {
    // Rejected for empty query segments ("&&", bare "?"), a target beginning with "?", lower-case
    // or unknown methods, a missing or lower-case "HTTP/", a missing target, leading space, no
    // space after the method, and a space inside the target.
    const std::string lines[] = {
        "GET /a?x=1&&y=2 HTTP/1.1", "GET /a? HTTP/1.1",  "GET /a?& HTTP/1.1", "GET /a?x& HTTP/1.1",
        "GET ?x=1 HTTP/1.1",        "get / HTTP/1.1",    "PATCH / HTTP/1.1",  "GET /a",
        "GET /a http/1.1",          "GET  HTTP/1.1",     " GET /a HTTP/1.1",  "GET/a HTTP/1.1",
        "GETS /a HTTP/1.1",         "GET /a b HTTP/1.1",
    };
    for (const auto& line : lines) {
        // Cleared per line so that the count of one trace message refers to this line alone.
        logs.clear();
        const std::string failure = requestFailure(line + "\r\n\r\n");
        // The exception text must carry both the message and a segment naming parseRequestHeaders,
        // so a failure is traced to the function that raised it.
        EXPECT_NE(failure.find("Message was: Invalid HTTP request"), std::string::npos) << line << ": " << failure;
        EXPECT_NE(failure.find("/quenmark::http::HttpParser::parseRequestHeaders/"), std::string::npos) << failure;
        EXPECT_EQ(logs.count(log4cplus::TRACE_LOG_LEVEL, "Not a valid HTTP request! Request was: " + line), 1u)
            << line << "\n"
            << logs.dump();
    }
}

// The request-line grammar as a regular expression, the parser's reference.
const boost::regex kOriginalRequestLine(
    "(OPTIONS|POST|GET|HEAD|PUT|DELETE|RPC_OUT_DATA|RPC_IN_DATA|RDG_OUT_DATA|RDG_IN_DATA)\\s+([^?\\s]+)"
    "((?:[?&][^&\\s]+)*)\\s+HTTP/(.*)");

/// Compares the parser with the original expression on one line: the same
/// lines are accepted, with the same method and version and, for origin-form
/// targets, the same URI (which fixes where the query starts).
void expectSameLanguage(const std::string& line) {
    boost::smatch match;
    // regex_match must match the whole line, so trailing text after the version is taken into
    // group 4 rather than refused.
    const bool expected = boost::regex_match(line, match, kOriginalRequestLine);
    HttpRequest request(nullptr);
    std::istringstream in(line + "\r\n\r\n");
    bool accepted = true;
    try {
        HttpParser::parseRequestHeaders(request, in);
    } catch (const HttpParsingException&) {
        accepted = false;
    }
    ASSERT_EQ(accepted, expected) << "'" << line << "'";
    if (expected) {
        ASSERT_EQ(request.getMethod(), match[1].str()) << "'" << line << "'";
        ASSERT_EQ(request.getVersion(), match[4].str()) << "'" << line << "'";
    }
    // Only origin-form targets are compared on the URI, since absolute and authority forms are
    // rewritten by the parser; one trailing "/" is removed first, mirroring the parser, so "/"
    // compares equal to "".
    if (expected && match[2].str().front() == '/') {
        std::string uri = match[2].str();
        if (uri.back() == '/') {
            uri.pop_back();
        }
        ASSERT_EQ(request.getUri(), uri) << "'" << line << "'";
    }
}

TEST(HttpParserLanguageTest, AcceptsExactlyTheLinesOfTheOriginalExpression) {
    // Builds every target of length 0 to 6 over these four characters: 1 + 4 + 16 + 64 + 256 +
    // 1024 + 4096 = 5461 targets.
    const std::string alphabet = "/a?&";
    std::vector<std::string> targets = {""};
    for (std::size_t length = 1; length <= 6; ++length) {
        std::vector<std::string> longer;
        for (const auto& target : targets) {
            // Only the newest generation is extended; without this check shorter targets would be
            // appended again, producing duplicates.
            if (target.size() == length - 1) {
                for (const char c : alphabet) {
                    longer.push_back(target + c);
                }
            }
        }
        targets.insert(targets.end(), longer.begin(), longer.end());
    }
    for (const auto& target : targets) {
        // Each target is tried with a normal line, extra whitespace with an odd version, no
        // version at all, and "HTTP" without its slash; the empty target covers "GET  HTTP/1.1".
        expectSameLanguage("GET " + target + " HTTP/1.1");
        expectSameLanguage("PUT \t" + target + "  HTTP/x");
        expectSameLanguage("GET " + target);
        expectSameLanguage("GET " + target + " HTTP");
    }
}

TEST(HttpParserLanguageTest, TreatsEveryByteAsTheOriginalExpressionDoes) {
    // Each of the 256 byte values is placed in turn after the method, before "HTTP", inside the
    // path, inside a query segment, as a query segment on its own, inside the version and as the
    // whole version.
    for (int value = 0; value < 256; ++value) {
        const char c = static_cast<char>(value);
        if (c == '\n') {
            continue;  // ends the line before the parser sees it
        }
        for (const std::string& line :
             {std::string("GET") + c + "/a HTTP/1.1", "GET /a" + std::string(1, c) + "HTTP/1.1",
              "GET /a" + std::string(1, c) + "b HTTP/1.1", "GET /a?b" + std::string(1, c) + "c HTTP/1.1",
              "GET /a?" + std::string(1, c) + " HTTP/1.1", "GET /a HTTP/1" + std::string(1, c) + "1",
              "GET /a HTTP/" + std::string(1, c)}) {
            expectSameLanguage(line);
        }
    }
}

// Lines that made a backtracking matcher exhaust its stack or run for seconds: each is
// refused with a parsing error, and well within the bound after which a hang is assumed.
TEST(HttpParserLanguageTest, RejectsHostileRequestLines) {
    // 48 KiB of repeated "?", "&x", "x&" or "?&" is the length at which these lines were measured
    // to overwhelm a backtracking matcher.
    constexpr std::size_t k48KiB = 48 * 1024;
    auto repeated = [](const std::string& piece, std::size_t bytes) {
        std::string text;
        while (text.size() < bytes) {
            text += piece;
        }
        return text;
    };
    const std::string lines[] = {
        "GET /a" + std::string(k48KiB, '?'),
        "GET /a" + std::string(k48KiB, '?') + " HTTP",
        "GET /" + repeated("&x", k48KiB) + "?&& HTTP/1.1",
        "GET /" + repeated("x&", k48KiB) + "?&& HTTP/1.1",
        "GET /" + repeated("&x", k48KiB),
        "GET /a" + repeated("?&", k48KiB) + " HTTP/1.1",
    };
    for (const auto& line : lines) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(parsedRequest(line + "\r\n\r\n"), HttpParsingException) << line.substr(0, 20);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // kMaxTestWait is the shared bound after which the test support treats a call as hung.
        EXPECT_LT(elapsed, quenmark::test::kMaxTestWait) << line.substr(0, 20);
    }
}

// Long valid lines must not exhaust the matcher's backtracking memory either.
TEST(HttpParserLanguageTest, AcceptsLongValidRequestLines) {
    std::string repeatedQuery;
    while (repeatedQuery.size() < 48 * 1024) {
        repeatedQuery += "&x=1";
    }
    // Each row pairs a long accepted line with the URI it must yield, so acceptance and where the
    // query starts are both checked at full length.
    const std::pair<std::string, std::string> rows[] = {
        {"GET /a" + std::string(48 * 1024, '?') + " HTTP/1.1", "/a"},
        {"GET /" + std::string(48 * 1024, 'a') + "&b? HTTP/1.1", "/" + std::string(48 * 1024, 'a')},
        {"GET /x&y?" + repeatedQuery + " HTTP/1.1", "/x"},  // the query starts at the "&" before "?"
        {"GET /x?y" + repeatedQuery + " HTTP/1.1", "/x"},
    };
    for (const auto& [line, uri] : rows) {
        EXPECT_EQ(parsedRequest(line + "\r\n\r\n").getUri(), uri) << line.substr(0, 20);
    }
}

// ---- Header lines ---------------------------------------------------------------

TEST_F(HttpParserTest, StoresHeaderLinesInTheirFields) {
    using Getter = std::function<std::string(const HttpRequest&)>;
    struct Row {
        std::vector<std::string> lines;
        Getter field;
        std::string expected;
    };
    // List-valued headers (Accept, Accept-Encoding, Cache-Control, Transfer-Encoding) are joined
    // with "," when repeated, while Content-Type and Upgrade keep the last value. Names match in
    // any case and spaces around name and value are trimmed. A line without a colon is skipped,
    // and a response-only name such as Server leaves the request's default content type in place.
    const Row rows[] = {
        {{"Host: srv:1444"}, [](auto& r) { return r.getHost(); }, "srv:1444"},
        {{" Accept :  text/html "}, [](auto& r) { return r.getAccept(); }, "text/html"},
        {{"HOST: h"}, [](auto& r) { return r.getHost(); }, "h"},
        {{"Accept: a", "Accept: b"}, [](auto& r) { return r.getAccept(); }, "a,b"},
        {{"Accept-Encoding: gzip", "accept-encoding: br"}, [](auto& r) { return r.getAcceptEncoding(); }, "gzip,br"},
        {{"Cache-Control: a", "Cache-Control: b"}, [](auto& r) { return r.getCacheControl(); }, "a,b"},
        {{"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"},
         [](auto& r) { return r.getTransferEncoding(); },
         "gzip,chunked"},
        {{"Content-Type: a", "Content-Type: b"}, [](auto& r) { return r.getContentType(); }, "b"},
        {{"Upgrade: a", "Upgrade: b"}, [](auto& r) { return r.getUpgrade(); }, "b"},
        {{"Access-Control-Request-Method: PUT"}, [](auto& r) { return r.getAccessControlRequestMethod(); }, "PUT"},
        {{"Cookie: a=1; b=2"}, [](auto& r) { return r.getCookie("b"); }, "2"},
        {{"Authorization: Basic dTpw"}, [](auto& r) { return r.getAuthorization(); }, "Basic dTpw"},
        {{"X-Forwarded-For: 10.0.0.1, 10.0.0.2"}, [](auto& r) { return r.getXForwardedForList().front(); }, "10.0.0.1"},
        {{"Date: Sun, 06 Nov 1994 08:49:37 GMT"},
         [](auto& r) { return std::to_string(r.getDateTime()); },
         std::to_string(kRfcExample)},
        {{"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"},
         [](auto& r) { return std::to_string(r.getIfModifiedSinceTime()); },
         std::to_string(kRfcExample)},
        {{"Sec-CH-UA-Platform: \"Linux\""}, [](auto& r) { return r.getSecChUaPlatform(); }, "\"Linux\""},
        {{"Sec-Fetch-Site: none"}, [](auto& r) { return r.getSecFetchSite(); }, "none"},
        {{"RDG-Connection-Id: {1}"}, [](auto& r) { return r.getRdgConnectionId(); }, "{1}"},
        {{"Sec-WebSocket-Key: k=="}, [](auto& r) { return r.getSecWebSocketKey(); }, "k=="},
        {{"Referer: http://a/b:c"}, [](auto& r) { return r.getReferer(); }, "http://a/b:c"},
        {{"Accept:"}, [](auto& r) { return r.getAccept(); }, ""},
        {{"NoColonHere", "User-Agent: x"}, [](auto& r) { return r.getUserAgent(); }, "x"},
        {{"Server: not a request field"}, [](auto& r) { return r.getContentType(); }, "text/plain"},
    };
    for (const auto& row : rows) {
        // Every row shares the request line "GET / HTTP/1.1" so that only its header lines vary;
        // the final "\r\n" added below ends the block.
        std::string block = "GET / HTTP/1.1\r\n";
        for (const auto& line : row.lines) {
            block += line + "\r\n";
        }
        const auto request = parsedRequest(block + "\r\n");
        EXPECT_EQ(row.field(request), row.expected) << row.lines.front();
    }
}

TEST_F(HttpParserTest, LogsHandledAndDroppedHeaders) {
    // The owner's tag becomes a "[cid:4]" prefix on each log message, followed by two spaces.
    const auto owner = std::make_shared<quenmark::authentication::AuthInfo>();
    owner->setTag("cid:4");
    HttpRequest request(owner);
    // 150 characters is longer than the 100-character excerpt logged for an unhandled header, so
    // the expected message below holds only its first 100 characters.
    const std::string longValue(150, 'v');
    std::istringstream in("GET / HTTP/1.1\r\nHost: h\r\nX-Custom: " + longValue + "\r\nNoColon\r\n\r\n");
    HttpParser::parseRequestHeaders(request, in);
    EXPECT_EQ(logs.count(log4cplus::TRACE_LOG_LEVEL, "[cid:4]  http header: 'Host: h'"), 1u) << logs.dump();
    const std::string excerpt = ("X-Custom: " + longValue).substr(0, 100);
    EXPECT_EQ(logs.count(log4cplus::TRACE_LOG_LEVEL, "[cid:4]  not handled http header: '" + excerpt + "'"), 1u)
        << logs.dump();
    EXPECT_FALSE(logs.contains("NoColon")) << logs.dump();  // the request parser ignores it silently
    for (const auto& event : logs.events()) {
        // All events come from the logger named "HttpParser", the name this test expects for every
        // message the parser writes.
        EXPECT_EQ(event.logger, "HttpParser");
    }
}

TEST_F(HttpParserTest, ConvertsContentLengthLikeA32BitStoul) {
    // Parsed as an unsigned long and then narrowed to 32 bits. Leading "+" or "0" is allowed, text
    // after the digits is ignored ("1 2" gives 1, "0x10" gives 0), and a minus wraps around: "-1"
    // gives 4294967295 and "-4294967295" gives 1.
    const std::pair<const char*, std::uint32_t> valid[] = {
        {"12", 12}, {"12abc", 12},       {"4294967295", 4294967295u}, {"+7", 7},  {"0", 0},
        {"007", 7}, {"-1", 4294967295u}, {"-4294967295", 1},          {"1 2", 1}, {"0x10", 0},
    };
    for (const auto& [text, length] : valid) {
        const auto request = parsedRequest(std::string("GET / HTTP/1.1\r\nContent-Length: ") + text + "\r\n\r\n");
        EXPECT_EQ(request.getContentLength(), length) << text;
    }
    // Refused are values above 4294967295, values with no digits, and values too large even for
    // the unsigned long conversion.
    const char* const invalid[] = {"4294967296", "abc", "", "-", "+", "99999999999999999999", "- 1", "x1"};
    for (const char* text : invalid) {
        logs.clear();
        const std::string failure =
            requestFailure(std::string("GET / HTTP/1.1\r\nContent-Length: ") + text + "\r\n\r\n");
        EXPECT_NE(failure.find("Message was: Invalid HTTP request"), std::string::npos) << text << ": " << failure;
        // This error comes from parseHeader, the table shared by requests and responses, not from
        // the request-line code.
        EXPECT_NE(failure.find("/quenmark::http::HttpParser::parseHeader/"), std::string::npos) << failure;
        EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, "cannot convert content length to an uint32_t!"), 1u) << text;
    }
}

TEST_F(HttpParserTest, TableOperationsTakeOnlyTheirOwnNames) {
    HttpRequest request(nullptr);
    HttpResponse response(nullptr, 200, "", "");
    // Three tables are shown: request-only names such as user-agent and host, shared names such as
    // accept, and response-only names such as etag. Each call returns false for a name outside its
    // own table and for names that are not lower-cased.
    EXPECT_TRUE(HttpParser::parseRequestHeader(request, "user-agent", "a"));
    EXPECT_FALSE(HttpParser::parseRequestHeader(request, "accept", "a"));
    EXPECT_FALSE(HttpParser::parseRequestHeader(request, "User-Agent", "a"));  // names come lower-cased
    EXPECT_TRUE(HttpParser::parseHeader(request, "accept", "a"));
    EXPECT_FALSE(HttpParser::parseHeader(request, "host", "a"));
    EXPECT_TRUE(HttpParser::parseResponseHeader(response, "etag", "e"));
    EXPECT_FALSE(HttpParser::parseResponseHeader(response, "user-agent", "a"));
    EXPECT_EQ(response.getETag(), "e");
    EXPECT_EQ(request.getAccept(), "a");
}

// ---- Block structure -------------------------------------------------------------

TEST_F(HttpParserTest, EmptyBlockIsRejected) {
    // A block whose first non-bare-"\n" line is "\r\n" is empty. A leading "\r\n" is not skipped,
    // so a request line after it is never read.
    for (const std::string block : {"\r\n", "\n\n\r\n", "\r\nGET / HTTP/1.1\r\n\r\n"}) {
        const std::string failure = requestFailure(block);
        EXPECT_NE(failure.find("Message was: Invalid (empty) HTTP request"), std::string::npos) << failure;
    }
    auto response = freshResponse();
    // The response parser refuses an empty block too, and its message names parseResponseHeaders.
    const std::string failure = parsingFailure([&response] { parseResponse(response, "\r\n"); });
    EXPECT_NE(failure.find("/quenmark::http::HttpParser::parseResponseHeaders/"), std::string::npos) << failure;
}

TEST_F(HttpParserTest, StreamEndingEarlyReturnsWhatWasRead) {
    // Running out of input before any request line is not an error: the request stays blank, and
    // headers read so far are kept.
    EXPECT_EQ(parsedRequest("\n\n\n").getMethod(), "");
    EXPECT_EQ(parsedRequest("").getMethod(), "");
    const auto partial = parsedRequest("GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: x");
    EXPECT_EQ(partial.getHost(), "h");
    EXPECT_EQ(partial.getUserAgent(), "x");
}

TEST_F(HttpParserTest, StopsRightAfterTheEmptyLine) {
    HttpRequest request(nullptr);
    // A line holding only "\n" is skipped, while a line holding only "\r" (from "\r\n") ends the
    // block. That is why Host is still parsed here and "body" is left unread.
    std::istringstream in("POST /a HTTP/1.1\nContent-Length: 4\n\nHost: ignored\r\n\r\nbody\r\n\r\nmore");
    HttpParser::parseRequestHeaders(request, in);
    EXPECT_EQ(request.getHost(), "ignored");  // bare "\n" lines are skipped, not the end
    EXPECT_EQ(request.getContentLength(), 4u);
    // Drains whatever the parser left in the stream, which is everything after the terminating
    // empty line.
    std::string rest(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(rest, "body\r\n\r\nmore");
}

// ---- Status line -------------------------------------------------------------------

TEST_F(HttpParserTest, ReadsStatusLines) {
    // The code is parsed as a number and stored in 16 bits: 70000 - 65536 = 4464 and "-1" gives
    // 65535. Text that is not a number gives 0, and a value too large for the conversion is
    // expected to end up as 65535.
    const std::pair<const char*, int> rows[] = {
        {"HTTP/1.1 404 Not Found", 404}, {"HTTP/1.1 abc x", 0},    {"HTTP/1.0 200 ", 200},
        {"HTTP/1.1 70000 x", 4464},      {"HTTP/1.1 -1 x", 65535}, {"HTTP/2 99999999999 x", 65535},
    };
    for (const auto& [line, code] : rows) {
        logs.clear();
        auto response = freshResponse();
        parseResponse(response, std::string(line) + "\r\n\r\n");
        EXPECT_EQ(response.getStatusCode(), code) << line;
        // The stored version keeps the "HTTP/" prefix plus the text up to the first space, for
        // example "HTTP/1.1".
        EXPECT_EQ(response.getVersion(), "HTTP/" + std::string(line).substr(5, std::string(line).find(' ') - 5));
        EXPECT_EQ(logs.count(log4cplus::TRACE_LOG_LEVEL, std::string("http header: '") + line + "'"), 1u)
            << logs.dump();
    }
    // A status line needs a space after the code and an upper-case "HTTP/". An empty code between
    // two spaces is accepted, as is the plain "HTTP/1.1 200 OK".
    for (const std::string line : {"HTTP/1.1 200", "HTTP/1.1  OK x", "http/1.1 200 OK", "HTTP/1.1 200 OK"}) {
        logs.clear();
        auto response = freshResponse();
        const std::string failure = parsingFailure([&] { parseResponse(response, line + "\r\n\r\n"); });
        if (line == "HTTP/1.1 200 OK" || line == "HTTP/1.1  OK x") {
            EXPECT_EQ(failure, "") << line;
            continue;
        }
        EXPECT_NE(failure.find("Message was: Invalid HTTP request"), std::string::npos) << line;
        // The response parser logs its own wording, with " ? " where the request parser uses "!".
        EXPECT_EQ(logs.count(log4cplus::TRACE_LOG_LEVEL, "Not a valid HTTP request ? Request was: " + line), 1u)
            << logs.dump();
    }
}

TEST_F(HttpParserTest, StoresResponseHeaderLines) {
    auto response = freshResponse();
    // Mixes response-only headers, shared ones (Accept, Content-Length), a request-only one that
    // is logged as unhandled, and a line without a colon, which, unlike in the request parser, is
    // logged as a failed split.
    parseResponse(response,
                  "HTTP/1.1 200 OK\r\n"
                  "Server: srv\r\n"
                  "Content-Disposition: attachment; filename=\"C:\\tmp\\a.txt\"\r\n"
                  "Expires: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                  "Link: <a>\r\n"
                  "Link: <b>\r\n"
                  "Access-Control-Allow-Methods: GET\r\n"
                  "Accept: text/html\r\n"
                  "Content-Length: 10\r\n"
                  "User-Agent: not a response field\r\n"
                  "BrokenLine\r\n"
                  "\r\n");
    EXPECT_EQ(response.getServer(), "srv");
    EXPECT_EQ(response.getContentDisposition(), "attachment; filename=\"C:\\tmp\\a.txt\"");
    auto& disposition = response.getContentDispositionObject();
    // The filename object keeps only the part after the last backslash of the quoted path.
    EXPECT_EQ(disposition.getFilename(), "a.txt");
    EXPECT_EQ(response.getExpiresTime(), kRfcExample);
    EXPECT_EQ(response.getLink(), "<b>");  // set, not added
    EXPECT_EQ(response.getAccessControlAllowMethods(), "GET");
    EXPECT_EQ(response.getAccept(), "text/html");
    EXPECT_EQ(response.getContentLength(), 10u);
    EXPECT_EQ(logs.count(log4cplus::TRACE_LOG_LEVEL, "not handled http header: 'User-Agent: not a response field'"),
              1u);
    EXPECT_EQ(logs.count(log4cplus::TRACE_LOG_LEVEL, "split of line : 'BrokenLine' failed!"), 1u) << logs.dump();
}

// ---- Secrets in logs -------------------------------------------------------------------

TEST_F(HttpParserTest, SecureOnPasswordNeverReachesTheLog) {
    // Used only as an opaque marker whose presence in any log message is checked.
    const std::string secret = "c2VjcmV0cGFzcw";
    struct Row {
        std::string block;
        std::string logged;
    };
    // Under "/v1/sendWOL/", matched in any case, the logged URI stops after the first segment
    // following the prefix, so any later segment is never logged. With just one segment the whole
    // path is logged. Invalid lines and Referer values are cut at the same place.
    const Row rows[] = {
        {"GET /v1/sendWOL/QUE6QkI/" + secret + " HTTP/1.1\r\n\r\n", "Requesting URI: /v1/sendWOL/QUE6QkI/"},
        {"GET /V1/SENDwol/QUE6QkI/" + secret + "/ HTTP/1.1\r\n\r\n", "Requesting URI: /V1/SENDwol/QUE6QkI/"},
        {"GET https://h:1444/v1/sendWOL/mac/" + secret + " HTTP/1.1\r\n\r\n", "Requesting URI: /v1/sendWOL/mac/"},
        {"GET /v1/sendWOL/a/b/" + secret + " HTTP/1.1\r\n\r\n", "Requesting URI: /v1/sendWOL/a/"},
        {"GET /v1/sendWOL/" + secret + " HTTP/1.1\r\n\r\n", "Requesting URI: /v1/sendWOL/" + secret},
        {"GET /v1/sendWOL/mac/" + secret + "\r\n\r\n", "Not a valid HTTP request! Request was: GET /v1/sendWOL/mac/"},
        {"get /v1/SendWol/mac/" + secret + " HTTP/1.1\r\n\r\n",
         "Not a valid HTTP request! Request was: get /v1/SendWol/mac/"},
        {"GET /v1/sendWOL/mac/" + secret + "?&& HTTP/1.1\r\n\r\n",
         "Not a valid HTTP request! Request was: GET /v1/sendWOL/mac/"},
        {"GET / HTTP/1.1\r\nReferer: https://h/v1/sendWOL/mac/" + secret + "\r\n\r\n",
         "http header: 'Referer: https://h/v1/sendWOL/mac/'"},
    };
    for (const auto& row : rows) {
        logs.clear();
        try {
            parsedRequest(row.block);
        } catch (const HttpParsingException&) {
        }
        bool found = false;
        for (const auto& event : logs.events()) {
            found = found || event.message == row.logged;
            // A message may contain the marker only in the row where the expected message itself
            // contains it.
            if (row.logged.find(secret) == std::string::npos) {
                EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
            }
        }
        EXPECT_TRUE(found) << row.logged << "\n" << logs.dump();
    }
}

// One 48 KiB request must not make a 48 KB log line.
TEST_F(HttpParserTest, ClientTextInTheLogIsBounded) {
    // The path is 1 + 49000 = 49001 bytes, the length the log message reports.
    const std::string longPath = "/" + std::string(49000, 'p');
    const std::string rows[] = {
        "GET " + longPath + " HTTP/1.1\r\n\r\n",
        "GET " + longPath + "\r\n\r\n",
        "GET / HTTP/1.1\r\nX-Long: " + std::string(49000, 'h') + "\r\n\r\n",
    };
    for (const auto& block : rows) {
        logs.clear();
        try {
            parsedRequest(block);
        } catch (const HttpParsingException&) {
        }
        ASSERT_FALSE(logs.events().empty());
        for (const auto& event : logs.events()) {
            // 400 bytes leaves room for the prefix, a 256-byte excerpt and the length suffix, but
            // nothing near the 49000-byte input.
            EXPECT_LT(event.message.size(), 400u) << event.message.substr(0, 100);
        }
    }
    EXPECT_EQ(logs.count(log4cplus::TRACE_LOG_LEVEL, "not handled http header: 'X-Long: hhh"), 1u) << logs.dump();
    logs.clear();
    parsedRequest(rows[0]);
    // The URI message keeps the first 256 bytes, then a marker and the full length in bytes.
    EXPECT_EQ(logs.count(log4cplus::TRACE_LOG_LEVEL,
                         "Requesting URI: " + longPath.substr(0, 256) + "\xE2\x80\xA6 (49001 bytes)"),
              1u)
        << logs.dump();
}

TEST_F(HttpParserTest, CredentialHeadersAreLoggedWithoutValue) {
    // Credential headers are logged up to and including the colon, with the original spacing and
    // case kept, whether or not the parser handles the header.
    const std::pair<std::string, std::string> rows[] = {
        {"Authorization: Basic c2VjcmV0", "http header: 'Authorization:'"},
        {" AUTHORIZATION : Bearer c2VjcmV0", "http header: ' AUTHORIZATION :'"},
        {"Cookie: session=c2VjcmV0", "http header: 'Cookie:'"},
        {"Proxy-Authorization: Basic c2VjcmV0", "not handled http header: 'Proxy-Authorization:'"},
    };
    for (const auto& [line, logged] : rows) {
        logs.clear();
        parsedRequest("GET / HTTP/1.1\r\n" + line + "\r\n\r\n");
        EXPECT_EQ(logs.count(log4cplus::TRACE_LOG_LEVEL, logged), 1u) << logs.dump();
        EXPECT_FALSE(logs.contains("c2VjcmV0")) << logs.dump();
    }
}

// ---- Split input, round trips --------------------------------------------------------------

/// Hands its text over in two reads, split at a given position.
class SplitBuffer : public std::streambuf {
public:
    SplitBuffer(std::string text, std::size_t split) : text(std::move(text)), split(split) {}

protected:
    // Hands out text[0, split) first and then text[split, end). If split is 0, the first read
    // already covers the whole text, and once everything is delivered eof is returned. The get
    // area points into `text`, so the buffer must outlive any stream reading from it.
    int_type underflow() override {
        if (gptr() != egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        const std::size_t begin = delivered;
        const std::size_t end = delivered < split ? split : text.size();
        if (begin >= end) {
            return traits_type::eof();
        }
        delivered = end;
        setg(text.data() + begin, text.data() + begin, text.data() + end);
        return traits_type::to_int_type(*gptr());
    }

private:
    std::string text;
    // End of the first read; anything past text.size() makes the first read deliver the whole
    // text.
    std::size_t split;
    // Offset up to which text has been handed out; reads never go back before it.
    std::size_t delivered = 0;
};

// Adds fields read through getters to the written request, so a difference in any of these parsed
// values also fails the comparison.
std::string describeRequest(HttpRequest& request) {
    return written(request) + "|" + request.getAcceptLanguage() + "|" + request.getSecChUa() + "|" +
           request.getQueryParameter("q") + "|" + request.getCookie("sid") + "|" + request.getXForwardedFor();
}

// A browser-like block with a query, a repeated Accept, cookies and list headers, so that a split
// can land inside any of them.
const std::string kBrowserBlock =
    "GET /search/?q=wake&lang=en HTTP/1.1\r\n"
    "Host: proxy.example.test:1444\r\n"
    "User-Agent: ExampleBrowser/128.0 (X11; Linux x86_64) ExampleEngine/20100101\r\n"
    "Accept: text/html,application/xhtml+xml\r\n"
    "Accept: */*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Sec-CH-UA: \"ExampleBrowser\";v=\"128\"\r\n"
    "Cookie: sid=abc; theme=dark\r\n"
    "X-Forwarded-For: 192.0.2.1\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: max-age=0\r\n"
    "\r\n";

TEST(HttpParserSplitTest, SplitInputGivesTheSameRequest) {
    auto whole = parsedRequest(kBrowserBlock);
    const std::string expected = describeRequest(whole);
    // Every split point from 0 to the block's end is tried. "BODY" after the block checks that the
    // parser never reads past the empty line, even when that line arrives in the second read.
    for (std::size_t split = 0; split <= kBrowserBlock.size(); ++split) {
        SplitBuffer buffer(kBrowserBlock + "BODY", split);
        std::istream in(&buffer);
        HttpRequest request(nullptr);
        HttpParser::parseRequestHeaders(request, in);
        ASSERT_EQ(describeRequest(request), expected) << "split at " << split;
        std::string rest(std::istreambuf_iterator<char>(in), {});
        ASSERT_EQ(rest, "BODY") << "split at " << split;
    }
}

TEST(HttpParserSplitTest, SplitInputGivesTheSameResponse) {
    // Set-Cookie is included to check that dropping an unhandled header also does not depend on
    // where the input is split.
    const std::string block =
        "HTTP/1.1 301 Moved Permanently\r\nLocation: /new\r\nSet-Cookie: ignored\r\nVary: Accept\r\n\r\n";
    auto describe = [](const HttpResponse& response) {
        std::ostringstream out;
        response.writeHeaders(false, out);
        return out.str();
    };
    auto whole = freshResponse();
    parseResponse(whole, block);
    const std::string expected = describe(whole);
    for (std::size_t split = 0; split <= block.size(); ++split) {
        SplitBuffer buffer(block, split);
        std::istream in(&buffer);
        HttpResponse response(nullptr, 200, "text/plain", "");
        HttpParser::parseResponseHeaders(response, in);
        ASSERT_EQ(describe(response), expected) << "split at " << split;
    }
}

TEST(HttpParserRoundTripTest, ParsedRequestIsWrittenAndReadBackUnchanged) {
    // Lower-case and upper-case header names and a URI with a trailing "/" test that the writer
    // emits canonical names and the shortened URI.
    auto first = parsedRequest(
        "POST /api/v1/items/ HTTP/1.1\r\n"
        "host: api.example.test\r\n"
        "USER-AGENT: client/2\r\n"
        "Content-Type: application/json\r\n"
        "Accept: application/json\r\n"
        "Pragma: no-cache\r\n"
        "Cache-Control: no-cache\r\n"
        "Authorization: Bearer t0k3n\r\n"
        "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
        "Cookie: a=1; b=2\r\n"
        "Content-Length: 2\r\n"
        "\r\n");
    // The body is set by hand, since header parsing stops at the empty line and never reads it.
    first.setBody("{}");
    const std::string text = written(first);
    EXPECT_EQ(text,
              "POST /api/v1/items HTTP/1.1\r\n"
              "Host: api.example.test\r\n"
              "User-Agent: client/2\r\n"
              "Content-Type: application/json\r\n"
              "Accept: application/json\r\n"
              "Pragma: no-cache\r\n"
              "Cache-Control: no-cache\r\n"
              "Authorization: Bearer t0k3n\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Cookie: a=1; b=2\r\n"
              "Content-Length: 2\r\n"
              "\r\n"
              "{}");
    HttpRequest second(nullptr);
    std::istringstream in(text);
    HttpParser::parseRequestHeaders(second, in);
    // The remaining stream after the headers is taken as the body, so the second write can be
    // compared byte for byte with the first.
    second.setBody(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(written(second), text);
}

TEST(HttpParserRoundTripTest, RequestTargetsSurviveTheRoundTrip) {
    for (const std::string line : {"GET / HTTP/1.1", "OPTIONS * HTTP/1.1", "GET /status HTTP/1.1"}) {
        auto request = parsedRequest(line + "\r\n\r\n");
        // Content-Length and Content-Type are turned off so that the output is the request line
        // alone, showing that empty URIs are written back as "/" and "*".
        request.setSendContentLength(false);
        request.setContentType("");
        EXPECT_EQ(written(request), line + "\r\n\r\n");
    }
}

TEST(HttpParserRoundTripTest, ParsedResponseIsWrittenWithOneHttpPrefix) {
    const std::string block =
        "HTTP/1.1 404 Not Found\r\n"
        "Server: srv\r\n"
        "Content-Type: text/html\r\n"
        "Content-Length: 0\r\n"
        "Expires: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
        "ETag: \"x\"\r\n"
        "\r\n";
    auto response = freshResponse();
    parseResponse(response, block);
    std::ostringstream out;
    response.writeHeaders(false, out);
    // The stored version already starts with "HTTP/", and the written status line must not repeat
    // that prefix.
    EXPECT_EQ(out.str(), block);
}

}  // namespace
