/*
 * Converts between IMF-fixdate text and seconds since 1970 UTC. fromHTTPDate scans the text with
 * sscanf, maps the month name through kMonths, checks each field against a RangeCheck table and
 * calls timegm. toHTTPDate splits the time with gmtime_r, checks the broken-down fields and
 * formats them with the kWeekdays and kMonths names. Every failure logs at TRACE through the
 * shared, lazily built logger and returns -1 or an empty string.
 */
#include "common/http/HttpDateTimeParser.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quenmark::http {

namespace {

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

log4cplus::Logger initLoggerDateTime() { return log4cplus::Logger::getInstance("DateTime"); }

// Not const: the log macros copy a const logger, and with it its shared
// reference count, at every statement, even when the level is off.
log4cplus::Logger& logger() {
    static log4cplus::Logger instance = initLoggerDateTime();
    return instance;
}

// Compares exactly three characters, so case matters and "jan" gives -1; the index is 0-based, as
// tm_mon expects.
int monthIndex(const char* name) {
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (std::strncmp(name, kMonths[i], 3) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

/// The first field outside its range, as the text to log; nullptr when all fit.
const char* brokenDownRangeError(const std::tm& time) {
    if (time.tm_wday < 0 || time.tm_wday > 6) return "weekday out of range!";
    if (time.tm_mon < 0 || time.tm_mon > 11) return "month out of range!";
    if (time.tm_mday < 1 || time.tm_mday > 31) return "day out of range!";
    if (time.tm_hour < 0 || time.tm_hour > 23) return "hour out of range!";
    if (time.tm_min < 0 || time.tm_min > 59) return "minutes out of range!";
    if (time.tm_sec < 0 || time.tm_sec > 60) return "seconds out of range!";
    if (time.tm_year < 0 || time.tm_year > 10000) return "year out of range!";
    return nullptr;
}

struct RangeCheck {
    const char* text;
    int value;
    int low;
    int high;
};

}  // namespace

std::int64_t HttpDateTimeParser::fromHTTPDate(const std::string& text, const std::string& logPrefix) {
    char weekday[4] = {};
    char month[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // Only the seven conversions are counted, so text after the seconds, "GMT" included, does not
    // have to match; the weekday is read but never compared with the date.
    const int items =
        std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", weekday, &day, month, &year, &hour, &minute, &second);
    if (items < 7) {
        LOG4CPLUS_TRACE(logger(), logPrefix << "Failed to parse HTTP date: " << text);
        return -1;
    }
    const int monthNumber = monthIndex(month);
    if (monthNumber < 0) {
        LOG4CPLUS_TRACE(logger(), logPrefix << "Invalid HTTP month: " << month);
        return -1;
    }
    // Second 60 allows a leap second. Day 31 is accepted for any month and goes to timegm as it
    // is. A year of at least 1970 keeps every result at or above 0.
    const RangeCheck checks[] = {{"Invalid HTTP day: ", day, 1, 31},
                                 {"Invalid HTTP hour: ", hour, 0, 23},
                                 {"Invalid HTTP min: ", minute, 0, 59},
                                 {"Invalid HTTP sec: ", second, 0, 60},
                                 {"Invalid HTTP year: ", year, 1970, 9999}};
    for (const auto& check : checks) {
        if (check.value < check.low || check.value > check.high) {
            LOG4CPLUS_TRACE(logger(), logPrefix << check.text << check.value);
            return -1;
        }
    }
    std::tm calendar{};
    calendar.tm_sec = second;
    calendar.tm_min = minute;
    calendar.tm_hour = hour;
    calendar.tm_mday = day;
    calendar.tm_mon = monthNumber;
    calendar.tm_year = year - 1900;
    // calendar was value-initialised, so the fields not set above are zero. -1 would also be a
    // valid time, one second before 1970, but the year check has already ruled that out, so here
    // it only means failure.
    const std::time_t seconds = timegm(&calendar);
    if (seconds == static_cast<std::time_t>(-1)) {
        LOG4CPLUS_TRACE(logger(), logPrefix << "_mkgmtime or timegm failed to convert!");
        return -1;
    }
    return static_cast<std::int64_t>(seconds);
}

std::string HttpDateTimeParser::toHTTPDate(std::int64_t seconds, const std::string& logPrefix) {
    std::tm broken{};
    const auto time = static_cast<std::time_t>(seconds);
    // gmtime_r takes times before 1970 that the date text must not produce.
    if (seconds < 0 || gmtime_r(&time, &broken) == nullptr) {
        LOG4CPLUS_TRACE(logger(), logPrefix << "gmtime_s failed for given time_t to convert!");
        return "";
    }
    // This check guards the kWeekdays and kMonths lookups below against indexes outside the
    // arrays.
    if (const char* error = brokenDownRangeError(broken)) {
        LOG4CPLUS_TRACE(logger(), logPrefix << error);
        return "";
    }
    // For a four-digit year the text is 29 characters, as in "Sun, 06 Nov 1994 08:49:37 GMT"; a
    // length outside 1..31 means snprintf failed or cut the text.
    char buffer[32];
    const int length = std::snprintf(buffer, sizeof(buffer), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                     kWeekdays[broken.tm_wday], broken.tm_mday, kMonths[broken.tm_mon],
                                     broken.tm_year + 1900, broken.tm_hour, broken.tm_min, broken.tm_sec);
    if (length < 1 || length > 31) {
        LOG4CPLUS_TRACE(logger(), logPrefix << "snprintf failed formatting HTTP date");
        return "";
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace quenmark::http
