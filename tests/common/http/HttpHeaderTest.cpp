/*
 * Tests the field store that requests and responses build on, through a small Message subclass. It
 * covers comma-joined list fields and their split views, URI trimming, the Date field held as both
 * text and seconds, the Cookie header with its parsed map, and the log prefix taken from the
 * owning AuthInfo. It also covers what reset and move assignment leave behind. The date tests
 * count TRACE lines through LogCaptureFixture to tell a cached failure from one that is tried
 * again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/connection/AuthInfo.hpp"
#include "common/http/HttpHeader.hpp"
#include "common/utils/CookieException.hpp"
#include "tests/support/LogCapture.hpp"

namespace {

using quenmark::authentication::AuthInfo;
using quenmark::http::HttpHeader;
using Texts = std::vector<std::string>;

// HttpHeader is only ever the base part of a request or response.
class Message : public HttpHeader {
public:
    // The content type "text/plain" and version "1.1" given here are the values reset restores, as
    // the reset test expects.
    explicit Message(AuthInfoPtr owner = nullptr) : HttpHeader(std::move(owner), "text/plain", "1.1") {}
    // A URI given here goes through the same trailing-slash rule as setUri.
    Message(AuthInfoPtr owner, std::string method, std::string uri)
        : HttpHeader(std::move(owner), std::move(method), std::move(uri), "1.1") {}
};

constexpr std::int64_t kRfcExample = 784111777;
const char* const kRfcExampleText = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(HttpHeaderTest, ListFieldsJoinAddedElementsWithComma) {
    struct Row {
        const char* name;
        Texts added;
        std::string joined;
    };
    // An element added to an empty field becomes the field with no comma, while a non-empty field
    // always gets a comma and the element. So "a" then "" gives "a,", but "" then "a" gives "a".
    const Row rows[] = {
        {"two elements", {"text/html", "application/json"}, "text/html,application/json"},
        {"empty element to empty field", {""}, ""},
        {"empty then element", {"", "a"}, "a"},
        {"empty element to filled field", {"a", ""}, "a,"},
        {"repeated header lines", {"a", "b", "c"}, "a,b,c"},
    };
    for (const auto& row : rows) {
        Message viaAdd;
        Message viaSetList;
        for (const auto& element : row.added) {
            viaAdd.addAccept(element);
        }
        // Both ways must give the same text, and hasAccept is true only when that text is not
        // empty.
        viaSetList.setAcceptList(row.added);
        EXPECT_EQ(viaAdd.getAccept(), row.joined) << row.name;
        EXPECT_EQ(viaSetList.getAccept(), row.joined) << row.name;
        EXPECT_EQ(viaAdd.hasAccept(), !row.joined.empty()) << row.name;
    }
    Message replaced;
    replaced.setAcceptList({"x"});
    replaced.setAcceptList({"a", "b"});
    EXPECT_EQ(replaced.getAccept(), "a,b");  // set-list empties the field first
}

TEST(HttpHeaderTest, ListViewSplitsAtCommasWithoutTrimming) {
    struct Row {
        std::string joined;
        Texts elements;
    };
    // An empty piece at the start or end is kept, while a run of commas between elements counts as
    // one, so "a,,,b," gives three elements. Spaces stay part of an element.
    const Row rows[] = {
        {"", {""}},           {"a", {"a"}},          {",a", {"", "a"}},          {"a,", {"a", ""}},
        {"a,,b", {"a", "b"}}, {"a, b", {"a", " b"}}, {"a,,,b,", {"a", "b", ""}},
    };
    for (const auto& row : rows) {
        Message message;
        message.setXForwardedFor(row.joined);
        EXPECT_EQ(message.getXForwardedForList(), row.elements) << "'" << row.joined << "'";
    }
}

TEST(HttpHeaderTest, SetUriRemovesOneTrailingSlash) {
    // Only one slash is removed, so "/" becomes empty and "/x//" keeps one slash.
    const std::pair<std::string, std::string> rows[] = {
        {"/", ""}, {"/x//", "/x/"}, {"/status", "/status"}, {"/status/", "/status"}, {"", ""}, {"*", "*"},
    };
    for (const auto& [given, stored] : rows) {
        Message message;
        message.setUri(given);
        EXPECT_EQ(message.getUri(), stored) << given;
        EXPECT_EQ(Message(nullptr, "GET", given).getUri(), stored) << "constructor: " << given;
    }
}

class HttpHeaderDateTest : public quenmark::test::LogCaptureFixture {};

TEST_F(HttpHeaderDateTest, DateViewsConvertOnDemand) {
    // Each view is made from the other when it is asked for, so setting seconds yields the text
    // and setting text yields the seconds.
    Message fromTime;
    fromTime.setDateTime(kRfcExample);
    EXPECT_TRUE(fromTime.hasDate());
    EXPECT_EQ(fromTime.getDate(), kRfcExampleText);
    EXPECT_EQ(fromTime.getDateTime(), kRfcExample);

    Message fromText;
    fromText.setDate(kRfcExampleText);
    EXPECT_EQ(fromText.getDateTime(), kRfcExample);
    EXPECT_EQ(fromText.getDate(), kRfcExampleText);

    Message zero;
    zero.setDateTime(0);
    EXPECT_FALSE(zero.hasDate());  // 0 means not set
    EXPECT_EQ(zero.getDate(), "");
}

// Two reads of the seconds log only one failure, so the -1 from the first parse is kept rather
// than worked out again.
TEST_F(HttpHeaderDateTest, UnreadableTextCachesFailure) {
    Message message;
    message.setDate("not a date");
    EXPECT_EQ(message.getDateTime(), -1);
    EXPECT_EQ(message.getDateTime(), -1);
    EXPECT_TRUE(message.hasDate());
    EXPECT_EQ(message.getDate(), "not a date");
    EXPECT_EQ(logs.count(log4cplus::TRACE_LOG_LEVEL, "Failed to parse HTTP date: not a date"), 1u) << logs.dump();
}

// -5 counts as set, since only 0 means unset, yet it cannot be formatted. Two getDate calls log
// twice, so this failure is not kept.
TEST_F(HttpHeaderDateTest, UnformattableTimeIsRetried) {
    Message message;
    message.setDateTime(-5);
    EXPECT_TRUE(message.hasDate());
    EXPECT_EQ(message.getDate(), "");
    EXPECT_EQ(message.getDate(), "");
    EXPECT_EQ(logs.count(log4cplus::TRACE_LOG_LEVEL, "gmtime_s failed"), 2u) << logs.dump();
    message.setDate("x");
    EXPECT_EQ(message.getDateTime(), -1);  // setDate forgot the time
}

TEST(HttpHeaderTest, CookieHeaderFillsTheMap) {
    struct Row {
        const char* text;
        std::vector<std::pair<std::string, std::string>> stored;
        Texts absent;
    };
    // Pairs split at ";" with or without a space, names are trimmed, and values lose leading
    // whitespace but keep trailing. A value is everything after the first '='. A last piece with
    // no '=' is dropped, but one between pairs joins the next name as "flag; b". Quotes and
    // percent escapes stay raw, names are case-sensitive, and a repeated name keeps its last
    // value.
    const Row rows[] = {
        {"a=1; b=2", {{"a", "1"}, {"b", "2"}}, {"c", " b"}},
        {"a=1; b", {{"a", "1"}}, {"b", " b"}},
        {"x=1; a=", {{"x", "1"}, {"a", ""}}, {}},
        {" a = 1 ;b=2", {{"a", "1 "}, {"b", "2"}}, {" a "}},
        {"a=1; flag; b=2", {{"a", "1"}, {"flag; b", "2"}}, {"b", "flag"}},
        {"a=\"q\"; p=%20", {{"a", "\"q\""}, {"p", "%20"}}, {}},
        {"a=1; a=2", {{"a", "2"}}, {}},
        {"a=x=y", {{"a", "x=y"}}, {}},
        {"a=\t 1", {{"a", "1"}}, {}},
        {"A=1", {{"A", "1"}}, {"a"}},
        {"", {}, {""}},
    };
    for (const auto& row : rows) {
        Message message;
        message.setCookieHeader(row.text);
        EXPECT_EQ(message.getCookieHeader(), row.text);
        for (const auto& [name, value] : row.stored) {
            ASSERT_TRUE(message.hasCookie(name)) << row.text << " / " << name;
            EXPECT_EQ(message.getCookie(name), value) << row.text << " / " << name;
        }
        for (const auto& name : row.absent) {
            EXPECT_FALSE(message.hasCookie(name)) << row.text << " / '" << name << "'";
        }
    }
}

TEST(HttpHeaderTest, CookieHeadersAccumulateAndTheLastTextStays) {
    Message message;
    // A second header adds to the map without clearing it, but its text replaces the stored header
    // text.
    message.setCookieHeader("a=1");
    message.setCookieHeader("b=2");
    EXPECT_EQ(message.getCookie("a"), "1");
    EXPECT_EQ(message.getCookie("b"), "2");
    EXPECT_EQ(message.getCookieHeader(), "b=2");
    EXPECT_TRUE(message.hasCookieHeader());
}

TEST(HttpHeaderTest, MissingCookieRaisesCookieException) {
    Message message;
    message.setCookieHeader("a=1");
    try {
        message.getCookie("c");
        FAIL() << "no exception";
    } catch (const quenmark::http::CookieException& e) {
        // The test matches the failure text and the qualified function name, which appears between
        // slashes.
        const std::string what = e.what();
        EXPECT_NE(what.find("Message was: Cookie not found"), std::string::npos) << what;
        EXPECT_NE(what.find("/quenmark::http::HttpHeader::getCookie/"), std::string::npos) << what;
    }
}

TEST(HttpHeaderTest, LogPrefixComesFromTheOwner) {
    // With no owner the prefix is empty; with one it is the owner's tag in brackets followed by
    // two spaces.
    EXPECT_EQ(Message().getLogPrefix(), "");
    const auto owner = std::make_shared<AuthInfo>();
    owner->setTag("cid:7");
    Message message(owner);
    EXPECT_EQ(message.getLogPrefix(), "[cid:7]  ");
    owner->setTag("cid:8");
    EXPECT_EQ(message.getLogPrefix(), "[cid:8]  ");  // asked each time, never copied
}

TEST(HttpHeaderTest, ResetClearsMessageFieldsAndKeepsConnectionFields) {
    const auto owner = std::make_shared<AuthInfo>();
    Message message(owner, "POST", "/x");
    // Each add member is called through a member pointer, so one loop fills all thirteen list
    // fields with "v".
    for (auto add : {&HttpHeader::addAccept, &HttpHeader::addAcceptEncoding, &HttpHeader::addAcceptLanguage,
                     &HttpHeader::addConnection, &HttpHeader::addCacheControl, &HttpHeader::addPragma,
                     &HttpHeader::addTransferEncoding, &HttpHeader::addUpgrade, &HttpHeader::addSecWebSocketVersion,
                     &HttpHeader::addSecWebSocketProtocol, &HttpHeader::addSecWebSocketExtensions,
                     &HttpHeader::addSecWebSocketKey, &HttpHeader::addXForwardedFor}) {
        (message.*add)("v");
    }
    message.setAuthorization("Basic x");
    message.setCookieHeader("a=1");
    message.setRdgUserId("u");
    message.setSecFetchMode("navigate");
    message.setDateTime(kRfcExample);
    message.setContentLength(12);
    message.setVersion("1.0");
    message.setContentType("application/json");
    message.setSendContentLength(false);

    // Reset returns per-message fields to empty or to the constructor's defaults: content length
    // 0, version "1.1", content type "text/plain", and the length sent again. The owner, Upgrade,
    // the Sec-WebSocket fields and X-Forwarded-For are left as they were.
    message.reset();

    for (const auto& cleared :
         {message.getAccept(), message.getAcceptEncoding(), message.getAcceptLanguage(), message.getConnection(),
          message.getCacheControl(), message.getPragma(), message.getTransferEncoding(), message.getMethod(),
          message.getUri(), message.getAuthorization(), message.getCookieHeader(), message.getRdgUserId(),
          message.getSecFetchMode()}) {
        EXPECT_EQ(cleared, "");
    }
    EXPECT_FALSE(message.hasCookie("a"));
    EXPECT_FALSE(message.hasDate());
    EXPECT_EQ(message.getContentLength(), 0u);
    EXPECT_EQ(message.getVersion(), "1.1");
    EXPECT_EQ(message.getContentType(), "text/plain");
    EXPECT_TRUE(message.getSendContentLength());
    // These six survive reset, although Connection and Transfer-Encoding were cleared.
    for (const auto& kept :
         {message.getUpgrade(), message.getSecWebSocketVersion(), message.getSecWebSocketProtocol(),
          message.getSecWebSocketExtensions(), message.getSecWebSocketKey(), message.getXForwardedFor()}) {
        EXPECT_EQ(kept, "v");
    }
    EXPECT_EQ(message.getAuthInfo(), owner);
}

TEST(HttpHeaderTest, MoveAssignmentEmptiesTheSource) {
    const auto owner = std::make_shared<AuthInfo>();
    Message source(owner, "GET", "/a");
    source.addAccept("text/html");
    source.setCookieHeader("a=1");
    source.setDateTime(kRfcExample);
    source.setContentLength(7);
    source.setSendContentLength(false);

    Message target;
    // Move assignment carries over the strings, the cookie map, the cached seconds, the flags and
    // the owner.
    target = std::move(source);

    EXPECT_EQ(target.getMethod(), "GET");
    EXPECT_EQ(target.getUri(), "/a");
    EXPECT_EQ(target.getAccept(), "text/html");
    EXPECT_EQ(target.getCookie("a"), "1");
    EXPECT_EQ(target.getDateTime(), kRfcExample);
    EXPECT_EQ(target.getContentLength(), 7u);
    EXPECT_FALSE(target.getSendContentLength());
    EXPECT_EQ(target.getAuthInfo(), owner);
    // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is what is tested
    EXPECT_EQ(source.getMethod(), "");
    EXPECT_EQ(source.getAccept(), "");
    EXPECT_FALSE(source.hasCookie("a"));
    EXPECT_EQ(source.getAuthInfo(), nullptr);
    EXPECT_EQ(source.getContentLength(), 7u);  // plain values are copied
    // NOLINTEND(bugprone-use-after-move)
}

}  // namespace
