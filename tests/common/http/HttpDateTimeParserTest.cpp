/*
 * Tests HttpDateTimeParser in both directions. fromHTTPDate reads the "Sun, 06 Nov 1994 08:49:37
 * GMT" form into Unix seconds or returns -1, and toHTTPDate writes seconds back in that form or
 * returns an empty string. Each refusal is logged at TRACE behind the caller's prefix, and the
 * tests match that line after clearing the capture for each row. A sweep over about forty years
 * checks that writing and then reading gives back the same seconds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/http/HttpDateTimeParser.hpp"
#include "tests/support/LogCapture.hpp"

namespace {

using quenmark::http::HttpDateTimeParser;

class HttpDateTimeParserTest : public quenmark::test::LogCaptureFixture {};

constexpr std::int64_t kRfcExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST_F(HttpDateTimeParserTest, ReadsDates) {
    struct Row {
        const char* text;
        std::int64_t seconds;
    };
    // Fields are range-checked one by one, not against the calendar. 31 February rolls over to 2
    // March (1709337600), second 60 of 31 Dec 2016 becomes midnight of the next year (1483228800),
    // and text after the seconds is ignored.
    const Row rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kRfcExample},
        {"Mon, 06 Nov 1994 08:49:37 GMT", kRfcExample},  // the weekday is not examined
        {"Sun, 06 Nov 1994 08:49:37", kRfcExample},      // " GMT" is not required
        {"Sun, 06 Nov 1994 08:49:37 UTC and more", kRfcExample},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sat, 31 Feb 2024 00:00:00 GMT", 1709337600},  // carries into 2 March 2024
        {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},  // second 60 is accepted
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(HttpDateTimeParser::fromHTTPDate(row.text, ""), row.seconds) << row.text;
    }
}

TEST_F(HttpDateTimeParserTest, RejectsDatesWithTheirMessage) {
    struct Row {
        const char* text;
        const char* message;
    };
    // The two older HTTP date forms do not fit the pattern, and the whole text is logged. A text
    // that fits but has a field out of range logs just that field. Months must match in exact
    // case, days run 1 to 31, seconds up to 60, and years need four digits from 1970 to 9999.
    const Row rows[] = {
        {"Sunday, 06-Nov-94 08:49:37 GMT", "Failed to parse HTTP date: Sunday, 06-Nov-94 08:49:37 GMT"},
        {"Sun Nov  6 08:49:37 1994", "Failed to parse HTTP date: Sun Nov  6 08:49:37 1994"},
        {"", "Failed to parse HTTP date: "},
        {"Sun, 06 nov 1994 08:49:37 GMT", "Invalid HTTP month: nov"},
        {"Sun, 00 Nov 1994 08:49:37 GMT", "Invalid HTTP day: 0"},
        {"Sun, 32 Nov 1994 08:49:37 GMT", "Invalid HTTP day: 32"},
        {"Sun, 06 Nov 1994 24:49:37 GMT", "Invalid HTTP hour: 24"},
        {"Sun, 06 Nov 1994 08:60:37 GMT", "Invalid HTTP min: 60"},
        {"Sun, 06 Nov 1994 08:49:61 GMT", "Invalid HTTP sec: 61"},
        {"Sun, 06 Nov 94 08:49:37 GMT", "Invalid HTTP year: 94"},
        {"Sun, 06 Nov 1969 08:49:37 GMT", "Invalid HTTP year: 1969"},
        {"Sun, 06 Nov 10000 08:49:37 GMT", "Invalid HTTP year: 10000"},
    };
    for (const auto& row : rows) {
        logs.clear();
        EXPECT_EQ(HttpDateTimeParser::fromHTTPDate(row.text, "[cid:1]  "), -1) << row.text;
        EXPECT_EQ(logs.count(log4cplus::TRACE_LOG_LEVEL, std::string("[cid:1]  ") + row.message), 1u)
            << row.text << "\n"
            << logs.dump();
    }
}

TEST_F(HttpDateTimeParserTest, WritesDates) {
    struct Row {
        std::int64_t seconds;
        const char* text;
    };
    // Year 10000 can be written even though fromHTTPDate refuses it, so round trips hold only up
    // to 253402300799.
    const Row rows[] = {
        {kRfcExample, "Sun, 06 Nov 1994 08:49:37 GMT"},   {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1709337600, "Sat, 02 Mar 2024 00:00:00 GMT"},    {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(HttpDateTimeParser::toHTTPDate(row.seconds, ""), row.text) << row.seconds;
    }
}

TEST_F(HttpDateTimeParserTest, RefusesTimesThatCannotBeWritten) {
    struct Row {
        std::int64_t seconds;
        const char* message;
    };
    // Negative times fail in the conversion itself. 400000000000 converts to year 14645, which the
    // writer refuses with its own message.
    const Row rows[] = {
        {-1, "gmtime_s failed for given time_t to convert!"},
        {INT64_MIN, "gmtime_s failed for given time_t to convert!"},
        {INT64_MAX, "gmtime_s failed for given time_t to convert!"},  // the year does not fit
        {400000000000, "year out of range!"},                         // year 14645
    };
    for (const auto& row : rows) {
        logs.clear();
        EXPECT_EQ(HttpDateTimeParser::toHTTPDate(row.seconds, "[p]  "), "") << row.seconds;
        EXPECT_EQ(logs.count(log4cplus::TRACE_LOG_LEVEL, std::string("[p]  ") + row.message), 1u) << row.seconds << "\n"
                                                                                                  << logs.dump();
    }
}

TEST_F(HttpDateTimeParserTest, RoundTripsEveryDayOfSeveralYears) {
    // Each step is one day plus 3661 seconds, so the hour, minute and second also move by one.
    // About 14,000 steps cover some forty years, and ASSERT stops at the first mismatch rather
    // than repeating it.
    for (std::int64_t seconds = 0; seconds < 40LL * 366 * 86400; seconds += 86400 + 3661) {
        const std::string text = HttpDateTimeParser::toHTTPDate(seconds, "");
        ASSERT_EQ(HttpDateTimeParser::fromHTTPDate(text, ""), seconds) << text;
    }
}

}  // namespace
