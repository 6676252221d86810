// The HTTP date parser on client text, and the formatter's round trip
// through it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/http/HttpDateTimeParser.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {

using quenmark::fuzz::require;
using quenmark::http::HttpDateTimeParser;

// 10000-01-01 00:00:00 UTC: later times format to a year the parser refuses.
constexpr std::int64_t kFirstFiveDigitYear = 253402300800;

// Formats before the range check, so every int64 reaches the formatter, negative and far-future
// values included. Only times from 1970 through 9999 must round-trip.
void checkRoundTrip(std::int64_t seconds) {
    const std::string text = HttpDateTimeParser::toHTTPDate(seconds, "");
    // For example, -1 and 253402300800 are formatted but not checked.
    if (seconds < 0 || seconds >= kFirstFiveDigitYear) {
        return;
    }
    require(!text.empty(), "every time from 1970 to 9999 formats");
    require(HttpDateTimeParser::fromHTTPDate(text, "") == seconds, "a formatted date parses back to its time");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quenmark::fuzz::logEverythingNowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::int64_t parsed = HttpDateTimeParser::fromHTTPDate(text, "[cid:1]  ");
    // Anything below -1 would mean the parser accepted a date before 1970.
    require(parsed >= -1, "a parsed date is a time from 1970 on, or -1");
    if (parsed >= 0) {
        checkRoundTrip(parsed);
    }
    // The first eight input bytes, in host byte order, serve as an arbitrary time, so the
    // formatter is exercised apart from what the parser accepts.
    if (size >= sizeof(std::int64_t)) {
        std::int64_t seconds = 0;
        std::memcpy(&seconds, data, sizeof(seconds));
        checkRoundTrip(seconds);
    }
    return 0;
}
