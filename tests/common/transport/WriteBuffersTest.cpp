/*
 * Checks WriteBuffers, which holds either a string or a shared char vector with a size and offset,
 * plus an IoHandler. bytes() gives the span from offset to end, or nullopt when the bounds fall
 * outside the data. complete() passes a result on to the handler when there is one.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "common/transport/WriteBuffers.hpp"

namespace {

using quenmark::transport::IoHandler;
using quenmark::utils::WriteBuffers;

// Uses size() rather than a terminator, so any zero bytes inside the span are kept in the
// comparison.
std::string text(const boost::asio::const_buffer& buffer) {
    return std::string(static_cast<const char*>(buffer.data()), buffer.size());
}

TEST(WriteBuffersTest, BytesRunFromOffsetToEnd) {
    // The vector holds twelve characters, but the size passed to WriteBuffers limits the data:
    // with size 10 and offset 4 the span is indexes 4 to 9, "456789", and 'x' and 'y' never
    // appear.
    const auto ten = std::make_shared<std::vector<char>>(
        std::vector<char>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'x', 'y'});
    struct Row {
        const char* name;
        WriteBuffers buffers;
        const char* expected;
    };
    const Row rows[] = {
        {"string from offset", WriteBuffers(std::string("abc"), 1, IoHandler()), "bc"},
        {"string whole", WriteBuffers(std::string("abc"), 0, IoHandler()), "abc"},
        {"string empty", WriteBuffers(std::string(), 0, IoHandler()), ""},
        {"string offset at end", WriteBuffers(std::string("abc"), 3, IoHandler()), ""},
        {"buffer size 10 offset 4", WriteBuffers(ten, 10, 4, IoHandler()), "456789"},
        {"buffer size equals offset", WriteBuffers(ten, 4, 4, IoHandler()), ""},
        {"null buffer, nothing to send", WriteBuffers(WriteBuffers::Buffer(), 0, 0, IoHandler()), ""},
    };
    for (const auto& row : rows) {
        // An offset equal to the end is in bounds and gives an empty span, not nullopt; a null
        // Buffer with size 0 is accepted the same way.
        const auto bytes = row.buffers.bytes();
        ASSERT_TRUE(bytes.has_value()) << row.name;
        EXPECT_EQ(text(*bytes), row.expected) << row.name;
    }
}

// An offset or size past the data must never let a transport read out of bounds.
TEST(WriteBuffersTest, BoundsPastTheDataGiveNoBytes) {
    const auto four = std::make_shared<std::vector<char>>(4, 'a');
    struct Row {
        const char* name;
        WriteBuffers buffers;
    };
    const Row rows[] = {
        {"string offset past end", WriteBuffers(std::string("abc"), 4, IoHandler())},
        {"buffer size past buffer", WriteBuffers(four, 5, 0, IoHandler())},
        {"buffer offset past size", WriteBuffers(four, 2, 3, IoHandler())},
        {"null buffer with a size", WriteBuffers(WriteBuffers::Buffer(), 1, 0, IoHandler())},
    };
    for (const auto& row : rows) {
        EXPECT_FALSE(row.buffers.bytes().has_value()) << row.name;
    }
}

TEST(WriteBuffersTest, CompleteCallsTheHandlerWhenThereIsOne) {
    boost::system::error_code seen;
    std::size_t bytes = 0;
    const WriteBuffers withHandler(std::string("x"), 0, [&](const boost::system::error_code& ec, std::size_t n) {
        seen = ec;
        bytes = n;
    });
    // The handler gets exactly the code and count passed in, here an abort with 7 bytes. A default
    // IoHandler makes complete() do nothing rather than throw.
    withHandler.complete(boost::asio::error::operation_aborted, 7);
    EXPECT_EQ(seen, boost::asio::error::operation_aborted);
    EXPECT_EQ(bytes, 7u);

    const WriteBuffers without(std::string("x"), 0, IoHandler());
    EXPECT_NO_THROW(without.complete({}, 1));
}

}  // namespace
