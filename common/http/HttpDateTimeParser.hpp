#pragma once

#include <cstdint>
#include <string>

namespace quenmark::http {

/// Converts between the HTTP date text (IMF-fixdate, always GMT) and seconds
/// since 1970-01-01 00:00:00 UTC. Never raises: failures are logged at TRACE
/// on the "DateTime" logger and give a marker result.
class HttpDateTimeParser {
public:
    /// Seconds since 1970 for an IMF-fixdate text; -1 when it cannot be read.
    static std::int64_t fromHTTPDate(const std::string& text, const std::string& logPrefix);
    /// The IMF-fixdate text for seconds since 1970; "" when it cannot be formatted.
    static std::string toHTTPDate(std::int64_t seconds, const std::string& logPrefix);
};

}  // namespace quenmark::http
