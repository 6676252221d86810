#pragma once

// The reads and the write that the TCP and the TLS transport share, over any
// Asio stream. Every completion holds the transport, whose stream it touches.

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <utility>

#include "common/transport/Transport.hpp"
#include "common/transport/WriteBuffers.hpp"

namespace quenmark::transport::streamops {

/// Wraps handler so that the pending operation keeps owner alive; an empty handler stays uncalled.
inline auto holding(std::shared_ptr<Transport> owner, IoHandler handler) {
    return [owner = std::move(owner), handler = std::move(handler)](const boost::system::error_code& ec,
                                                                    std::size_t bytes) {
        if (handler) {
            handler(ec, bytes);
        }
    };
}

/// Writes every byte of buffers; bounds past the data complete with invalid_argument and 0 bytes.
template <typename Stream>
void write(Stream& stream, std::shared_ptr<Transport> owner, const std::shared_ptr<utils::WriteBuffers>& buffers,
           IoHandler handler) {
    const auto bytes = buffers->bytes();
    if (!bytes) {
        auto& io = owner->getIOService();
        boost::asio::post(io, [done = holding(std::move(owner), std::move(handler))] {
            done(boost::asio::error::invalid_argument, 0);
        });
        return;
    }
    boost::asio::async_write(stream, *bytes,
                             [buffers, done = holding(std::move(owner), std::move(handler))](
                                 const boost::system::error_code& ec, std::size_t n) { done(ec, n); });
}

/// Reads exactly n bytes into a fixed buffer.
template <typename Stream>
void readExactly(Stream& stream, std::shared_ptr<Transport> owner, boost::asio::mutable_buffers_1 buffer, std::size_t n,
                 IoHandler handler) {
    boost::asio::async_read(stream, buffer, boost::asio::transfer_exactly(n),
                            holding(std::move(owner), std::move(handler)));
}

/// Reads exactly n bytes into a streambuf.
template <typename Stream>
void readExactly(Stream& stream, std::shared_ptr<Transport> owner, boost::asio::streambuf& buffer, std::size_t n,
                 IoHandler handler) {
    boost::asio::async_read(stream, buffer, boost::asio::transfer_exactly(n),
                            holding(std::move(owner), std::move(handler)));
}

/// Reads at least one byte into a streambuf.
template <typename Stream>
void readSome(Stream& stream, std::shared_ptr<Transport> owner, boost::asio::streambuf& buffer, IoHandler handler) {
    boost::asio::async_read(stream, buffer, boost::asio::transfer_at_least(1),
                            holding(std::move(owner), std::move(handler)));
}

/// One read_some into a fixed buffer.
template <typename Stream>
void readSome(Stream& stream, std::shared_ptr<Transport> owner, boost::asio::mutable_buffers_1 buffer,
              IoHandler handler) {
    stream.async_read_some(buffer, holding(std::move(owner), std::move(handler)));
}

/// Reads until condition matches.
template <typename Stream>
void readUntil(Stream& stream, std::shared_ptr<Transport> owner, boost::asio::streambuf& buffer,
               MatchCondition condition, IoHandler handler) {
    boost::asio::async_read_until(stream, buffer, std::move(condition), holding(std::move(owner), std::move(handler)));
}

/// Reads until delimiter.
template <typename Stream>
void readUntil(Stream& stream, std::shared_ptr<Transport> owner, boost::asio::streambuf& buffer,
               const std::string& delimiter, IoHandler handler) {
    boost::asio::async_read_until(stream, buffer, delimiter, holding(std::move(owner), std::move(handler)));
}

}  // namespace quenmark::transport::streamops
