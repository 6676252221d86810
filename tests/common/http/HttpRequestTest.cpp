#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/http/HttpRequest.hpp"

namespace {

using quenmark::http::HttpRequest;
using Parameters = std::vector<std::pair<std::string, std::string>>;

constexpr std::int64_t kRfcExample = 784111777;

TEST(HttpRequestTest, QueryStringFillsParameters) {
    struct Row {
        const char* query;
        Parameters stored;
        std::vector<std::string> absent;
    };
    const Row rows[] = {
        {"?a=1&b=2", {{"a", "1"}, {"b", "2"}}, {}},
        {"?a=1&&b=2", {{"a", "1"}, {"b", "2"}}, {}},
        {"?a==1", {{"a", "1"}}, {}},
        {"?flag", {}, {"flag"}},
        {"?a=1=2", {}, {"a"}},
        {"?=x", {{"", "x"}}, {}},
        {"?a=", {{"a", ""}}, {}},
        {"a=1", {{"", "1"}}, {"a"}},  // the first character goes, whatever it is
        {"?x=%20&y=a+b", {{"x", "%20"}, {"y", "a+b"}}, {"X"}},
        {"", {}, {""}},
    };
    for (const auto& row : rows) {
        HttpRequest request(nullptr);
        request.setQueryString(row.query);
        for (const auto& [name, value] : row.stored) {
            EXPECT_EQ(request.getQueryParameter(name), value) << row.query << " / " << name;
        }
        for (const auto& name : row.absent) {
            EXPECT_EQ(request.getQueryParameter(name), "") << row.query << " / " << name;
        }
    }
}

TEST(HttpRequestTest, QueryStringsAccumulate) {
    HttpRequest request(nullptr);
    request.setQueryString("?a=1");
    request.setQueryString("?a=2");
    request.setQueryString("?b=3");
    EXPECT_EQ(request.getQueryParameter("a"), "2");
    EXPECT_EQ(request.getQueryParameter("b"), "3");
}

TEST(HttpRequestTest, PreflightNeedsBothAccessControlRequestFields) {
    HttpRequest request(nullptr);
    request.setAccessControlRequestMethod("POST");
    EXPECT_FALSE(request.isPreflightRequest());
    request.setAccessControlRequestHeaders("x-a");
    EXPECT_TRUE(request.isPreflightRequest());
}

TEST(HttpRequestTest, BodySetsAndTakesContentLength) {
    HttpRequest request(nullptr);
    request.setBody(std::string("ab\0cd", 5));
    EXPECT_EQ(request.getContentLength(), 5u);
    EXPECT_EQ(request.takeBody(), std::string("ab\0cd", 5));
    EXPECT_EQ(request.getBody(), "");
    EXPECT_EQ(request.getContentLength(), 0u);
}

TEST(HttpRequestTest, ConstructorsSetContentTypeDifferently) {
    const HttpRequest plain(nullptr);
    EXPECT_EQ(plain.getContentType(), "text/plain");
    EXPECT_EQ(plain.getVersion(), "1.1");
    const HttpRequest full(nullptr, "GET", "/a/", "?q=1", "1.0");
    EXPECT_EQ(full.getContentType(), "");
    EXPECT_EQ(full.getUri(), "/a");
    EXPECT_EQ(full.getQueryParameter("q"), "1");
    EXPECT_EQ(full.getVersion(), "1.0");
}

TEST(HttpRequestTest, ResetKeepsClientHintsAndQueryParameters) {
    HttpRequest request(nullptr, "GET", "/a", "?q=1", "1.1");
    request.setUserAgent("agent");
    request.setHost("h");
    request.setOrigin("o");
    request.setReferer("r");
    request.setIfNoneMatch("e");
    request.setIfModifiedSinceTime(kRfcExample);
    request.setAccessControlRequestMethod("PUT");
    request.setSecChUa("ua");
    request.setSecChUaPlatform("Linux");
    request.setBody("body");

    request.reset();

    for (const auto& cleared :
         {request.getUserAgent(), request.getHost(), request.getOrigin(), request.getReferer(),
          request.getIfNoneMatch(), request.getAccessControlRequestMethod(), request.getBody(), request.getMethod()}) {
        EXPECT_EQ(cleared, "");
    }
    EXPECT_FALSE(request.hasIfModifiedSince());
    EXPECT_EQ(request.getContentLength(), 0u);
    EXPECT_EQ(request.getSecChUa(), "ua");
    EXPECT_EQ(request.getSecChUaPlatform(), "Linux");
    EXPECT_EQ(request.getQueryParameter("q"), "1");
}

TEST(HttpRequestTest, MoveAssignmentReplacesTheRequest) {
    HttpRequest used(nullptr, "GET", "/a", "?q=1", "1.1");
    used.setHost("h");
    used.setBody("abc");
    used = HttpRequest(nullptr);
    EXPECT_EQ(used.getMethod(), "");
    EXPECT_EQ(used.getHost(), "");
    EXPECT_EQ(used.getBody(), "");
    EXPECT_EQ(used.getQueryParameter("q"), "");
    EXPECT_EQ(used.getContentType(), "text/plain");
}

std::string written(HttpRequest& request) {
    std::ostringstream out;
    EXPECT_TRUE(request.writeRequest(out));
    return out.str();
}

TEST(HttpRequestTest, WritesHeadersInFixedOrder) {
    HttpRequest request(nullptr, "POST", "/upload", "", "1.1");
    request.setCookieHeader("a=1");
    request.setDateTime(kRfcExample);
    request.setAuthorization("Basic dTpw");
    request.addCacheControl("no-cache");
    request.addPragma("no-cache");
    request.addAccept("text/html");
    request.addAccept("*/*");
    request.setContentType("application/octet-stream");
    request.setUserAgent("agent/1");
    request.setHost("example.test:1444");
    request.addTransferEncoding("identity");
    request.setReferer("not written");
    request.addAcceptEncoding("not written");
    request.setBody("hello");
    EXPECT_EQ(written(request),
              "POST /upload HTTP/1.1\r\n"
              "Transfer-Encoding: identity\r\n"
              "Host: example.test:1444\r\n"
              "User-Agent: agent/1\r\n"
              "Content-Type: application/octet-stream\r\n"
              "Accept: text/html,*/*\r\n"
              "Pragma: no-cache\r\n"
              "Cache-Control: no-cache\r\n"
              "Authorization: Basic dTpw\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Cookie: a=1\r\n"
              "Content-Length: 5\r\n"
              "\r\n"
              "hello");
}

TEST(HttpRequestTest, WritesBodyAndContentLengthAsTheFieldsSay) {
    struct Row {
        const char* name;
        std::string method;
        std::string uri;
        std::string body;
        std::uint32_t contentLength;
        bool sendContentLength;
        std::string expected;
    };
    const Row rows[] = {
        {"plain GET", "GET", "/status", "", 0, true, "GET /status HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        {"stored body with length 0 is not written", "PUT", "/a", "body", 0, true,
         "PUT /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        {"no Content-Length line but the body", "PUT", "/a", "abcde", 5, false, "PUT /a HTTP/1.1\r\n\r\nabcde"},
        {"empty URI is written as /", "GET", "/", "", 0, false, "GET / HTTP/1.1\r\n\r\n"},
        {"empty URI of OPTIONS is written as *", "OPTIONS", "", "", 0, false, "OPTIONS * HTTP/1.1\r\n\r\n"},
    };
    for (const auto& row : rows) {
        HttpRequest request(nullptr, row.method, row.uri, "", "1.1");
        request.setBody(row.body);
        request.setContentLength(row.contentLength);
        request.setSendContentLength(row.sendContentLength);
        EXPECT_EQ(written(request), row.expected) << row.name;
    }
}

TEST(HttpRequestTest, OmitsDateLineWhenTheTimeCannotBeFormatted) {
    HttpRequest request(nullptr, "GET", "/a", "", "1.1");
    request.setSendContentLength(false);
    request.setDateTime(-1);
    ASSERT_TRUE(request.hasDate());
    EXPECT_EQ(written(request), "GET /a HTTP/1.1\r\n\r\n");
}

}  // namespace
