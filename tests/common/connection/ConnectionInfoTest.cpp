#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/connection/ConnectionInfo.hpp"
#include "tests/support/LogCapture.hpp"

namespace {

using quenmark::transport::ConnectionInfo;
using Endpoint = std::pair<boost::asio::ip::address, unsigned short>;

const std::string kPrefix = "[cid:7]  ";

// The fixture captures log events into logs, which the test clears and inspects.
class ConnectionInfoTest : public quenmark::test::LogCaptureFixture {
protected:
    const log4cplus::Logger logger = log4cplus::Logger::getInstance("ConnectionInfoTest");
};

// Each part of the address that cannot be read gets its own WARN line; the
// text and port keep what they had, and a block captured before is no longer
// handed out.
TEST_F(ConnectionInfoTest, AnEndpointThatCannotBeReadWarnsForEachPartAndKeepsTheRest) {
    // A std::exception puts its what() into each line, and quoteIpError puts quotes around it only
    // in the ip line; any other thrown value gives lines without error text, and the address-block
    // line starts with Unknown.
    const struct {
        const char* name;
        std::function<void()> raise;
        bool quoteIpError;
        std::vector<std::string> lines;
    } rows[] = {
        {"standard exception",
         [] { throw std::runtime_error("gone"); },
         true,
         {" Exception while getting remote ip caught. Therefore no client ip will be visible. Error was: 'gone'",
          " Exception while getting remote port caught. Therefore no client ip will be visible. Error was: gone",
          " Exception in getSockAddr_in caught. Therefore no network source information will be available in "
          "windows security logs! Exception was: gone"}},
        {"standard exception, ip error unquoted",
         [] { throw std::runtime_error("gone"); },
         false,
         {" Exception while getting remote ip caught. Therefore no client ip will be visible. Error was: gone",
          " Exception while getting remote port caught. Therefore no client ip will be visible. Error was: gone",
          " Exception in getSockAddr_in caught. Therefore no network source information will be available in "
          "windows security logs! Exception was: gone"}},
        {"anything else",
         [] { throw 42; },
         true,
         {"Exception while getting remote ip caught. Therefore no client ip will be visible.",
          "Exception while getting remote port caught. Therefore no client ip will be visible.",
          "Unknown exception in getSockAddr_in caught. Therefore no network source information will be available "
          "in windows security logs!"}},
    };
    for (const auto& row : rows) {
        ConnectionInfo info;
        // The first call succeeds, so the failing call that follows has an ip, a port and an
        // address block to keep or drop.
        info.initEndpoint(
            logger, kPrefix,
            [] {
                return Endpoint{boost::asio::ip::make_address("127.0.0.1"), 8080};
            },
            row.quoteIpError);
        const sockaddr* address = nullptr;
        int length = 0;
        ASSERT_TRUE(info.getSockAddr(&address, &length)) << row.name;
        // Drops the logs of the successful call, so only the warnings from the failing call are
        // counted.
        logs.clear();

        info.initEndpoint(
            logger, kPrefix,
            [&]() -> Endpoint {
                // Rethrows the row's exception, so the return below is never reached; it only
                // gives the lambda its Endpoint type.
                row.raise();
                return {};
            },
            row.quoteIpError);
        const auto events = logs.events();
        ASSERT_EQ(events.size(), row.lines.size()) << row.name << "\n" << logs.dump();
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].level, log4cplus::WARN_LOG_LEVEL) << row.name;
            // Each expected line is appended to the two-space prefix, so lines that begin with a
            // space come out three spaces after the tag.
            EXPECT_EQ(events[i].message, kPrefix + row.lines[i]) << row.name;
        }
        EXPECT_EQ(info.getRemoteIp(), "127.0.0.1") << row.name;
        EXPECT_EQ(info.getRemotePort(), 8080) << row.name;
        // The block is refused even though the ip and port kept their values.
        EXPECT_FALSE(info.getSockAddr(&address, &length)) << row.name;
    }
}

}  // namespace
