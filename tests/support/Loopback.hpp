#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

#include "tests/support/TestWait.hpp"

namespace quenmark::test {

/// Where a loopback server listens: 127.0.0.1, ::1, or "[::]" (all addresses,
/// dual-stack with v6_only off, which sees IPv4 clients as IPv4-mapped).
enum class Listen { V4, V6, DualStack };

/// Listens on port 0, connects a client made on clientIo and accepts the
/// connection into serverSide (a socket made on any context, not yet open).
/// A dual-stack listener is reached through 127.0.0.1. All of it runs on the
/// calling thread, before any asynchronous work touches serverSide.
boost::asio::ip::tcp::socket connectLoopback(boost::asio::io_context& clientIo,
                                             boost::asio::ip::tcp::socket& serverSide, Listen where = Listen::V4);

/// Runs f on context (a pool context run by another thread) and returns its
/// result; throws std::runtime_error when it does not finish within kMaxTestWait.
template <typename F>
auto runOn(boost::asio::io_context& context, F f) -> decltype(f()) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    boost::asio::post(context, [task] { (*task)(); });
    if (!waitFor(result)) {
        throw std::runtime_error("runOn: the context did not run the task in time");
    }
    return result.get();
}

/// Runs io on the calling thread until done() holds or kMaxTestWait passes; true when it held.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done);

/// The next datagram on socket (made on io), bounded by kMaxTestWait; "" when none came in time.
std::string receiveDatagram(boost::asio::io_context& io, boost::asio::ip::udp::socket& socket);

/// Waits for a pending operation of stream; when time runs out, closes the
/// stream so that the operation ends before the locals it uses go away.
template <typename Stream>
void finish(boost::asio::io_context& io, Stream& stream, const bool& done) {
    if (!runUntil(io, [&] { return done; })) {
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
        runUntil(io, [&] { return done; });
    }
}

/// Reads exactly n bytes from stream, bounded by kMaxTestWait; fewer when the peer closes or time runs out.
template <typename Stream>
std::string readBytes(boost::asio::io_context& io, Stream& stream, std::size_t n) {
    std::string data(n, '\0');
    std::size_t got = 0;
    bool done = false;
    boost::asio::async_read(stream, boost::asio::buffer(data),
                            [&](const boost::system::error_code&, std::size_t count) {
                                got = count;
                                done = true;
                            });
    finish(io, stream, done);
    data.resize(got);
    return data;
}

/// Reads until the peer closes or an error ends the stream (bounded); the bytes and the final error
/// (would_block when time ran out).
template <typename Stream>
std::pair<std::string, boost::system::error_code> readToEnd(boost::asio::io_context& io, Stream& stream) {
    std::string data;
    boost::system::error_code result = boost::asio::error::would_block;
    bool done = false;
    char chunk[4096];
    std::function<void()> next = [&] {
        stream.async_read_some(boost::asio::buffer(chunk), [&](const boost::system::error_code& ec, std::size_t n) {
            data.append(chunk, n);
            if (ec) {
                result = ec;
                done = true;
                return;
            }
            next();
        });
    };
    next();
    finish(io, stream, done);
    return {data, result};
}

/// Writes all of data to stream, bounded; the error (would_block when time ran out).
template <typename Stream>
boost::system::error_code writeBytes(boost::asio::io_context& io, Stream& stream, const std::string& data) {
    boost::system::error_code result = boost::asio::error::would_block;
    bool done = false;
    boost::asio::async_write(stream, boost::asio::buffer(data), [&](const boost::system::error_code& ec, std::size_t) {
        result = ec;
        done = true;
    });
    finish(io, stream, done);
    return result;
}

}  // namespace quenmark::test
