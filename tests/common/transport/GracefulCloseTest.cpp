/*
 * Checks isGracefulCloseCode against a table of error codes, each row naming the expected answer
 * with the broken-pipe flag off and on.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "common/transport/GracefulClose.hpp"

namespace {

using quenmark::transport::isGracefulCloseCode;

TEST(GracefulCloseTest, ClassifiesErrorCodes) {
    namespace error = boost::asio::error;
    const auto& system = boost::system::system_category();
    const auto& generic = boost::system::generic_category();
    struct Row {
        const char* name;
        boost::system::error_code ec;
        bool graceful;
        // Expected result when the second argument is true; only the broken pipe and Windows 109
        // rows differ from graceful, so the flag adds codes to the graceful set and never removes
        // any.
        bool gracefulWithBrokenPipe;
    };
    // Rows named by a number give the raw value and category as the code receives them; the
    // Windows 108 row uses the generic category while the other numbered rows use the system
    // category.
    const Row rows[] = {
        {"success", {}, true, true},
        {"eof", error::eof, true, true},
        {"operation aborted", error::operation_aborted, true, true},
        {"connection reset", error::connection_reset, true, true},
        {"connection aborted", error::connection_aborted, true, true},
        {"operation canceled (generic)", make_error_code(boost::system::errc::operation_canceled), true, true},
        {"stream truncated", boost::asio::ssl::error::stream_truncated, true, true},
        {"value 2 in the system category", {2, system}, true, true},
        {"Windows 108", {108, generic}, true, true},
        {"Windows 995", {995, system}, true, true},
        {"Windows 1236", {1236, system}, true, true},
        {"Windows 10054", {10054, system}, true, true},
        {"broken pipe", error::broken_pipe, false, true},
        {"Windows 109", {109, system}, false, true},
        {"connection refused", error::connection_refused, false, false},
        {"timed out", error::timed_out, false, false},
        {"invalid argument", error::invalid_argument, false, false},
    };
    // Each code is checked with both flag values, and the row name is streamed into the failure
    // message so a failing row can be identified.
    for (const auto& row : rows) {
        EXPECT_EQ(isGracefulCloseCode(row.ec, false), row.graceful) << row.name;
        EXPECT_EQ(isGracefulCloseCode(row.ec, true), row.gracefulWithBrokenPipe) << row.name << " (broken pipe counts)";
    }
}

}  // namespace
