#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "common/http/Gzip.hpp"
#include "common/http/HttpRequest.hpp"
#include "common/http/HttpResponse.hpp"

namespace {

using quenmark::http::HttpRequest;
using quenmark::http::HttpResponse;

constexpr std::int64_t kRfcExample = 784111777;

HttpResponse plainResponse(int status = 200) { return HttpResponse(nullptr, status, "text/plain", ""); }

TEST(HttpResponseTest, StatusTextFollowsTheCode) {
    const std::pair<int, const char*> rows[] = {
        {101, "101 Switching Protocols"},
        {200, "200 OK"},
        {204, "204 No Content"},
        {304, "304 Not Modified"},
        {404, "404 Not Found"},
        {413, "413 Payload Too Large"},
        {418, "418 I'm a teapot"},
        {431, "431 Request Header Fields Too Large"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {299, "299 Unknown Code"},
        {102, "102 Unknown Code"},
        {0, "0 Unknown Code"},
        {65535, "65535 Unknown Code"},
    };
    auto response = plainResponse();
    EXPECT_EQ(response.getStatusText(), "200 OK");
    for (const auto& [code, text] : rows) {
        response.setStatusCode(static_cast<std::uint16_t>(code));
        EXPECT_EQ(response.getStatusText(), text) << code;
    }
}

TEST(HttpResponseTest, ChunkedIsAnElementEqualToChunkedIgnoringCase) {
    const std::pair<const char*, bool> rows[] = {
        {"chunked", true},  {"CHUNKED", true},   {"gzip,chunked", true}, {"gzip, chunked", false},
        {"", false},        {"chunked2", false}, {"gzip", false},        {"ChUnKeD,,gzip", true},
        {",chunked", true}, {"gzip,", false},    {",", false},           {"gzip,chunk,ed", false},
    };
    for (const auto& [encoding, chunked] : rows) {
        auto response = plainResponse();
        response.setTransferEncoding(encoding);
        EXPECT_EQ(response.isChunked(), chunked) << "'" << encoding << "'";
    }
}

TEST(HttpResponseTest, BodySetsLengthAndFlags) {
    auto response = plainResponse();
    response.setBody("abc", true, false);
    EXPECT_EQ(response.getContentLength(), 3u);
    EXPECT_TRUE(response.isCompressionAllowed());
    EXPECT_FALSE(response.isBodyCompressed());
}

TEST(HttpResponseTest, ContentDispositionParsesOnlyWhenAsked) {
    auto response = plainResponse();
    response.setContentDisposition("attachment; size=5; filename=a.txt", true);
    response.setContentDisposition("inline; filename=b.txt", false);
    EXPECT_EQ(response.getContentDisposition(), "inline; filename=b.txt");
    EXPECT_EQ(response.getContentDispositionObject().getType(), "attachment");
    response.setContentDisposition("inline; filename=c.txt", true);
    EXPECT_EQ(response.getContentDispositionObject().getType(), "inline");
    EXPECT_EQ(response.getContentDispositionObject().getFilename(), "c.txt");
    EXPECT_EQ(response.getContentDispositionObject().getSize(), 5);  // not mentioned, kept
}

TEST(HttpResponseTest, ResetPreparesForTheNextRequest) {
    auto response = plainResponse(404);
    response.setCharset("utf-8");
    response.setBody("x", true, true);
    response.setPersistentAuth(false);
    response.addWwwAuthenticate("Basic");
    response.setVary("Accept");
    response.setContentDisposition("attachment; filename=a", true);
    response.setServer("srv");
    response.setLocation("/x");
    response.setExpiresTime(kRfcExample);
    response.setLastModified("x");
    response.addAllow("GET");
    response.setSecWebSocketAccept("k");
    response.setReplayNonce("nonce");
    response.setXContentTypeOptions("nosniff");
    response.setUpgrade("websocket");
    bool called = false;
    response.setWriteCompletionHandler([&called](const boost::system::error_code&, std::size_t) { called = true; });
    ASSERT_TRUE(response.hasPersistentAuth());

    response.reset();

    EXPECT_EQ(response.getStatusCode(), 200);
    EXPECT_EQ(response.getStatusText(), "200 OK");
    EXPECT_FALSE(response.getWriteCompletionHandler());
    EXPECT_FALSE(response.hasPersistentAuth());
    EXPECT_FALSE(response.getPersistentAuth());
    EXPECT_FALSE(response.isCompressionAllowed());
    EXPECT_FALSE(response.isBodyCompressed());
    EXPECT_TRUE(response.getWwwAuthenticate().empty());
    EXPECT_FALSE(response.getContentDispositionObject().isParsed());
    EXPECT_FALSE(response.hasExpires());
    EXPECT_FALSE(response.hasLastModified());
    for (const auto& cleared :
         {response.getCharset(), response.getBody(), response.getVary(), response.getContentDisposition(),
          response.getServer(), response.getLocation(), response.getAllow(), response.getSecWebSocketAccept()}) {
        EXPECT_EQ(cleared, "");
    }
    EXPECT_EQ(response.getContentLength(), 0u);
    EXPECT_EQ(response.getReplayNonce(), "nonce");
    EXPECT_EQ(response.getXContentTypeOptions(), "nosniff");
    EXPECT_EQ(response.getUpgrade(), "websocket");
    EXPECT_FALSE(called);
}

TEST(HttpResponseTest, DateFieldsOfTheResponseConvertLazily) {
    auto response = plainResponse();
    response.setExpiresTime(0);
    EXPECT_FALSE(response.hasExpires());
    response.setExpires("soon");
    EXPECT_EQ(response.getExpiresTime(), -1);
    response.setLastModifiedTime(kRfcExample);
    EXPECT_EQ(response.getLastModified(), "Sun, 06 Nov 1994 08:49:37 GMT");
}

std::string headersOf(const HttpResponse& response, bool gzip = false) {
    std::ostringstream out;
    EXPECT_TRUE(response.writeHeaders(gzip, out));
    return out.str();
}

std::string responseText(const HttpRequest& request, HttpResponse& response) {
    std::ostringstream out;
    EXPECT_TRUE(HttpResponse::writeResponse(request, response, out));
    return out.str();
}

TEST(HttpResponseTest, WritesTheMinimalResponse) {
    auto response = plainResponse();
    response.setBody("abc", false, false);
    const HttpRequest request(nullptr);
    EXPECT_EQ(responseText(request, response),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/plain\r\n"
              "Content-Length: 3\r\n"
              "\r\n"
              "abc");
}

TEST(HttpResponseTest, WritesEveryHeaderInFixedOrder) {
    HttpResponse response(nullptr, 401, "text/html", "utf-8");
    // Set in reverse order so that the written order cannot come from the calls.
    response.setContentSecurityPolicy("default-src 'self'");
    response.setReferrerPolicy("no-referrer");
    response.setXContentTypeOptions("nosniff");
    response.setXForwardedFor("10.0.0.1");
    response.setXFrameOptions("DENY");
    response.setStrictTransportSecurity("max-age=1");
    response.setReplayNonce("n");
    response.setLink("<a>");
    response.setETag("\"e\"");
    response.setAcceptRanges("bytes");
    response.setLastModifiedTime(kRfcExample);
    response.setExpires("0");
    response.setDateTime(kRfcExample);
    response.setAccessControlExposeHeaders("x-e");
    response.setAccessControlMaxAge("60");
    response.setAccessControlAllowHeaders("x-h");
    response.setAccessControlAllowMethods("GET,POST");
    response.setAccessControlAllowCredentials("true");
    response.setAccessControlAllowOrigin("*");
    response.addAllow("GET");
    response.addAllow("HEAD");
    response.setCookieHeader("s=1; Secure");
    response.setAcceptCH("Sec-CH-UA-Arch");
    response.setSecWebSocketVersion("13");
    response.setSecWebSocketProtocol("chat");
    response.setSecWebSocketExtensions("ext");
    response.setSecWebSocketAccept("acc");
    response.setConnection("Upgrade");
    response.setUpgrade("websocket");
    response.setContentDisposition("attachment; filename=a.txt", false);
    response.setVary("Accept-Encoding");
    response.setCacheControl("no-store");
    response.setPersistentAuth(false);
    response.setLocation("/login");
    response.addWwwAuthenticate("Negotiate");
    response.addWwwAuthenticate("");
    response.setTransferEncoding("identity");
    response.setServer("srv");
    response.setBody("12345", false, false);
    EXPECT_EQ(headersOf(response, true),
              "HTTP/1.1 401 Unauthorized\r\n"
              "Server: srv\r\n"
              "Content-Type: text/html;charset=utf-8\r\n"
              "Transfer-Encoding: identity\r\n"
              "Content-Length: 5\r\n"
              "WWW-Authenticate: Negotiate\r\n"
              "WWW-Authenticate: \r\n"
              "Location: /login\r\n"
              "Persistent-Auth: false\r\n"
              "Cache-Control: no-store\r\n"
              "Vary: Accept-Encoding\r\n"
              "Content-Disposition: attachment; filename=a.txt\r\n"
              "Content-Encoding: gzip\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Accept: acc\r\n"
              "Sec-WebSocket-Extensions: ext\r\n"
              "Sec-WebSocket-Protocol: chat\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Accept-CH: Sec-CH-UA-Arch\r\n"
              "Set-Cookie: s=1; Secure\r\n"
              "Allow: GET,HEAD\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Access-Control-Allow-Credentials: true\r\n"
              "Access-Control-Allow-Methods: GET,POST\r\n"
              "Access-Control-Allow-Headers: x-h\r\n"
              "Access-Control-Max-Age: 60\r\n"
              "Access-Control-Expose-Headers: x-e\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Expires: 0\r\n"
              "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Accept-Ranges: bytes\r\n"
              "ETag: \"e\"\r\n"
              "Link: <a>\r\n"
              "Replay-Nonce: n\r\n"
              "Strict-Transport-Security: max-age=1\r\n"
              "X-Frame-Options: DENY\r\n"
              "X-Forwarded-For: 10.0.0.1\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Referrer-Policy: no-referrer\r\n"
              "Content-Security-Policy: default-src 'self'\r\n"
              "\r\n");
}

TEST(HttpResponseTest, ContentLengthLineFollowsSendFlagAndChunking) {
    struct Row {
        const char* name;
        const char* transferEncoding;
        bool send;
        std::string expected;
    };
    const Row rows[] = {
        {"plain", "", true, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"},
        {"chunked", "Chunked", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\nbody"},
        {"send flag off, body still written", "", false, "HTTP/1.1 200 OK\r\n\r\nbody"},
    };
    for (const auto& row : rows) {
        HttpResponse response(nullptr, 200, "", "");
        response.setBody("body", false, false);
        response.setTransferEncoding(row.transferEncoding);
        response.setSendContentLength(row.send);
        EXPECT_EQ(responseText(HttpRequest(nullptr), response), row.expected) << row.name;
    }
}

TEST(HttpResponseTest, ParsedVersionIsWrittenWithOneHttpPrefix) {
    HttpResponse response(nullptr, 204, "", "");
    response.setVersion("HTTP/1.1");  // as the status-line parser stores it
    response.setSendContentLength(false);
    EXPECT_EQ(headersOf(response), "HTTP/1.1 204 No Content\r\n\r\n");
    response.setVersion("1.0");
    EXPECT_EQ(headersOf(response), "HTTP/1.0 204 No Content\r\n\r\n");
}

TEST(HttpResponseTest, OmitsDateLineWhenTheTimeCannotBeFormatted) {
    HttpResponse response(nullptr, 200, "", "");
    response.setSendContentLength(false);
    response.setDateTime(-1);
    ASSERT_TRUE(response.hasDate());
    EXPECT_EQ(headersOf(response), "HTTP/1.1 200 OK\r\n\r\n");
}

std::string binaryBody(std::size_t size) {
    std::mt19937 random(42);
    std::string body(size, '\0');
    for (auto& byte : body) {
        byte = static_cast<char>(random() & 0xff);
    }
    return body;
}

/// Splits a written response into header block and body.
std::pair<std::string, std::string> splitResponse(const std::string& text) {
    const auto end = text.find("\r\n\r\n");
    return {text.substr(0, end + 4), text.substr(end + 4)};
}

TEST(HttpResponseTest, GzipsBodyForClientsThatAcceptGzip) {
    struct Row {
        const char* acceptEncoding;
        bool gzipped;
    };
    const Row rows[] = {
        {"gzip, deflate", true}, {"x-gzip", true},   {"gzip;q=0", true}, {"deflate,gzip", true},
        {"GZIP", false},         {"deflate", false}, {"", false},
    };
    const std::string body = binaryBody(10000);
    for (const auto& row : rows) {
        HttpRequest request(nullptr);
        request.addAcceptEncoding(row.acceptEncoding);
        auto response = plainResponse();
        response.setContentDisposition("attachment", false);
        response.setUpgrade("u");
        response.setBody(body, true, false);
        const auto [headers, sent] = splitResponse(responseText(request, response));
        if (row.gzipped) {
            EXPECT_NE(headers.find("Content-Disposition: attachment\r\nContent-Encoding: gzip\r\nUpgrade: u\r\n"),
                      std::string::npos)
                << row.acceptEncoding << "\n"
                << headers;
            EXPECT_NE(headers.find("Content-Length: " + std::to_string(sent.size()) + "\r\n"), std::string::npos);
            EXPECT_EQ(quenmark::http::gzipDecompress(sent), body) << row.acceptEncoding;
            EXPECT_FALSE(response.isCompressionAllowed());
        } else {
            EXPECT_EQ(headers.find("Content-Encoding"), std::string::npos) << row.acceptEncoding;
            EXPECT_EQ(sent, body) << row.acceptEncoding;
        }
    }
}

TEST(HttpResponseTest, CompressedBodyIsSentAsIsOrDecompressed) {
    const std::string body = binaryBody(5000);
    const std::string compressed = quenmark::http::gzipCompress(body);

    HttpRequest gzipClient(nullptr);
    gzipClient.addAcceptEncoding("gzip");
    auto allowed = plainResponse();
    allowed.setBody(compressed, true, true);
    const auto [gzipHeaders, gzipSent] = splitResponse(responseText(gzipClient, allowed));
    EXPECT_NE(gzipHeaders.find("Content-Encoding: gzip\r\n"), std::string::npos);
    EXPECT_EQ(gzipSent, compressed);

    auto plainClientResponse = plainResponse();
    plainClientResponse.setBody(compressed, true, true);
    const auto [headers, sent] = splitResponse(responseText(HttpRequest(nullptr), plainClientResponse));
    EXPECT_EQ(headers.find("Content-Encoding"), std::string::npos);
    EXPECT_NE(headers.find("Content-Length: 5000\r\n"), std::string::npos) << headers;
    EXPECT_EQ(sent, body);
    EXPECT_FALSE(plainClientResponse.isBodyCompressed());
}

// The connection serialises into a string; it must get the stream's bytes.
TEST(HttpResponseTest, WritesTheSameBytesIntoAStringAsIntoAStream) {
    const std::string body = binaryBody(3000);
    const std::string compressed = quenmark::http::gzipCompress(body);
    struct Row {
        const char* name;
        const char* acceptEncoding;
        std::function<void(HttpResponse&)> prepare;
    };
    const Row rows[] = {
        {"minimal", "", [](HttpResponse& r) { r.setBody("abc", false, false); }},
        {"many headers", "",
         [](HttpResponse& r) {
             r.setServer("s");
             r.setCharset("utf-8");
             r.addWwwAuthenticate("Basic");
             r.setPersistentAuth(false);
             r.setDateTime(kRfcExample);
             r.setCookieHeader("a=1");
             r.setStatusCode(401);
         }},
        {"chunked", "", [](HttpResponse& r) { r.setTransferEncoding("chunked"); }},
        {"gzipped for the client", "gzip", [&body](HttpResponse& r) { r.setBody(body, true, false); }},
        {"un-gzipped for the client", "", [&compressed](HttpResponse& r) { r.setBody(compressed, true, true); }},
    };
    for (const auto& row : rows) {
        HttpRequest request(nullptr);
        request.addAcceptEncoding(row.acceptEncoding);
        auto toStream = plainResponse();
        auto toString = plainResponse();
        row.prepare(toStream);
        row.prepare(toString);
        std::string text = "before";
        EXPECT_TRUE(HttpResponse::writeResponse(request, toString, text));
        EXPECT_EQ(text, "before" + responseText(request, toStream)) << row.name;
        std::string headers = "before";
        EXPECT_TRUE(toString.writeHeaders(true, headers));
        EXPECT_EQ(headers, "before" + headersOf(toStream, true)) << row.name;
    }
}

TEST(HttpResponseTest, InvalidCompressedBodyRaises) {
    auto response = plainResponse();
    response.setBody("not gzip at all", false, true);
    std::ostringstream out;
    EXPECT_THROW(HttpResponse::writeResponse(HttpRequest(nullptr), response, out), std::exception);
}

}  // namespace
