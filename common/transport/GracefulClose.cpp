/*
 * Decides whether a Boost error code only marks a normal end of a stream, so callers can log it
 * quietly instead of warning.
 */
#include "common/transport/GracefulClose.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace quenmark::transport {

namespace {

// Compares the raw value only, so a code with one of these values counts whatever its category.
bool isWindowsGracefulNumber(int value, bool brokenPipeCounts) {
    switch (value) {
        case 2:
        case 108:
        case 995:
        case 1236:
        case 10054:
            return true;
        case 109:
            return brokenPipeCounts;
        default:
            return false;
    }
}

}  // namespace

bool isGracefulCloseCode(const boost::system::error_code& ec, bool brokenPipeCounts) {
    namespace error = boost::asio::error;
    // The raw-number check runs first, then the categorized comparisons. A success code counts as
    // graceful, so an empty code is accepted too.
    return isWindowsGracefulNumber(ec.value(), brokenPipeCounts) || ec == error::operation_aborted ||
           ec == error::connection_reset || ec == error::connection_aborted || ec == error::eof ||
           (brokenPipeCounts && ec == error::broken_pipe) || ec == boost::system::errc::operation_canceled ||
           ec == boost::system::errc::success || ec == boost::asio::ssl::error::stream_truncated;
}

}  // namespace quenmark::transport
