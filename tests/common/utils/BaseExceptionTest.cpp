/*
 * Pins the text that what() renders for BaseException and its subclasses. That text has the type
 * name, the place it was thrown, the message and, for a nonzero error number, the number and its
 * system description. The tests also check that rendering stays the same across repeated calls and
 * copies. They check that the subclasses are caught as QuenmarkException, BaseException and
 * std::exception.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/utils/BaseException.hpp"
#include "common/utils/CookieException.hpp"
#include "common/utils/HttpParsingException.hpp"
#include "common/utils/QuenmarkException.hpp"

namespace {

using quenmark::QuenmarkException;
using quenmark::common::BaseException;
using quenmark::http::CookieException;
using quenmark::http::HttpParsingException;

TEST(BaseExceptionTest, RendersTypePlaceAndMessage) {
    struct Row {
        const char* name;
        std::shared_ptr<const BaseException> exception;
        std::string expected;
    };
    const Row rows[] = {
        {"base without place", std::make_shared<BaseException>("boom", "f.cpp", "ns::f", -1, 0),
         "\nException\n thrown.\nMessage was: boom"},
        {"base with place", std::make_shared<BaseException>("boom", "f.cpp", "ns::f", 12, 0),
         "\nException\n thrown at f.cpp/ns::f/12.\nMessage was: boom"},
        {"parser",
         std::make_shared<HttpParsingException>("Invalid HTTP request", "HttpParser.cpp",
                                                "quenmark::http::HttpParser::parseRequestHeaders", 99, 0),
         "\nHttpParsingException\n thrown at HttpParser.cpp/quenmark::http::HttpParser::parseRequestHeaders/99.\n"
         "Message was: Invalid HTTP request"},
        {"cookie", std::make_shared<CookieException>("Cookie not found", "", "", -1, 0),
         "\nCookieException\n thrown.\nMessage was: Cookie not found"},
        {"quenmark", std::make_shared<QuenmarkException>("", "a", "b", 0, 0),
         "\nQuenmarkException\n thrown at a/b/0.\nMessage was: "},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.exception->what(), row.expected) << row.name;
    }
}

TEST(BaseExceptionTest, AddsErrorCodeAndSystemDescription) {
    // ENOENT is 2 here, so the rendering gains an "Error code: 2" line followed by the system's
    // description for it.
    const BaseException withText("m", "f", "g", 1, ENOENT);
    EXPECT_EQ(std::string(withText.what()),
              "\nException\n thrown at f/g/1.\nMessage was: m\nError code: 2\nError description: No such file or "
              "directory");

    // The description is used as the system gives it, and the number is printed unsigned.
    const BaseException withoutText("m", "f", "g", -1, 0xFFFFFFF0u);
    // 0xFFFFFFF0 is printed unsigned as 4294967280. The system has no text for that number, so the
    // fallback sentence becomes the description.
    EXPECT_EQ(std::string(withoutText.what()),
              "\nException\n thrown.\nMessage was: m\nError code: 4294967280\nError description: Error while "
              "converting errornumber to string!");
    EXPECT_EQ(withoutText.errorNumberToText(), "Error while converting errornumber to string!");
}

TEST(BaseExceptionTest, RepeatedAndCopiedRenderingsAgree) {
    const HttpParsingException original("Invalid (empty) HTTP request", "p.cpp", "x::y", 7, EACCES);
    const std::string first = original.what();
    EXPECT_EQ(first, original.what());
    // A copy must render the same text as the original, and the type name must come through the
    // copy too.
    const HttpParsingException copy(original);
    EXPECT_EQ(first, copy.what());
    EXPECT_EQ(copy.getTypeName(), "HttpParsingException");
}

TEST(BaseExceptionTest, ParsingExceptionIsCaughtByEveryBase) {
    const auto throwIt = [] { throw HttpParsingException("Invalid HTTP request", "f", "g", 1, 0); };
    // A thrown HttpParsingException must match a catch of QuenmarkException, BaseException or
    // std::exception; a CookieException must match QuenmarkException.
    EXPECT_THROW(throwIt(), QuenmarkException);
    EXPECT_THROW(throwIt(), BaseException);
    EXPECT_THROW(throwIt(), std::exception);
    EXPECT_THROW(throw CookieException("Cookie not found", "f", "g", 1, 0), QuenmarkException);
}

}  // namespace
