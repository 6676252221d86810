#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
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

/// A port that nothing listens on, on any address, when this returns.
std::uint16_t freePort();

/// True when a connection to 127.0.0.1:port is refused: nothing listens there.
bool refusesConnections(std::uint16_t port);

/// Runs f on context (a pool context run by another thread) and returns its
/// result once the handlers that f posted there have run too; throws
/// std::runtime_error when that does not happen within kMaxTestWait.
template <typename F>
auto runOn(boost::asio::io_context& context, F f) -> decltype(f()) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    auto drained = std::make_shared<std::promise<void>>();
    auto drainedResult = drained->get_future();
    boost::asio::post(context, [&context, task, drained] {
        (*task)();
        // A context run by one thread queues what its own handlers post apart from
        // what other threads post; this wait queues behind what f posted.
        boost::asio::post(context, [drained] { drained->set_value(); });
    });
    if (!waitFor(result) || !waitFor(drainedResult)) {
        throw std::runtime_error("runOn: the context did not run the task in time");
    }
    return result.get();
}

/// Runs io on the calling thread until done() holds or kMaxTestWait passes; true when it held.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done);

/// The next datagram on socket (made on io), bounded by kMaxTestWait; "" when none came in time.
std::string receiveDatagram(boost::asio::io_context& io, boost::asio::ip::udp::socket& socket);

/// Waits until done() holds for pending operations of stream; when time runs
/// out, closes the stream so that they end before the locals they use go away.
template <typename Stream>
void finish(boost::asio::io_context& io, Stream& stream, const std::function<bool()>& done) {
    if (!runUntil(io, done)) {
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
        runUntil(io, done);
    }
}

/// Waits for a pending operation of stream that sets done (see above).
template <typename Stream>
void finish(boost::asio::io_context& io, Stream& stream, const bool& done) {
    finish(io, stream, std::function<bool()>([&] { return done; }));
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

/// What a paced reader saw: the bytes and when the last of them came.
struct PacedRead {
    std::string data;
    std::chrono::steady_clock::time_point lastByteAt;
};

/// Reads n bytes from stream as a slow but steady reader does: at most chunk bytes at a time, pause apart,
/// bounded by kMaxTestWait; fewer when the peer ends the stream or time runs out.
template <typename Stream>
PacedRead readPaced(boost::asio::io_context& io, Stream& stream, std::size_t n, std::size_t chunk,
                    std::chrono::milliseconds pause) {
    PacedRead result;
    std::string buffer(chunk, '\0');
    boost::asio::steady_timer timer(io);
    bool done = false;
    std::function<void()> readNext = [&] {
        const std::size_t most = std::min(chunk, n - result.data.size());
        stream.async_read_some(boost::asio::buffer(buffer.data(), most),
                               [&](const boost::system::error_code& ec, std::size_t got) {
                                   result.data.append(buffer, 0, got);
                                   result.lastByteAt = std::chrono::steady_clock::now();
                                   if (ec || result.data.size() == n) {
                                       done = true;
                                       return;
                                   }
                                   timer.expires_after(pause);
                                   timer.async_wait([&](const boost::system::error_code&) { readNext(); });
                               });
    };
    readNext();
    finish(io, stream, done);
    return result;
}

/// What one read of stream brings, bounded by kMaxTestWait; "" when the peer closes or time runs out.
template <typename Stream>
std::string readSome(boost::asio::io_context& io, Stream& stream) {
    std::string data(16384, '\0');
    std::size_t got = 0;
    bool done = false;
    stream.async_read_some(boost::asio::buffer(data), [&](const boost::system::error_code&, std::size_t count) {
        got = count;
        done = true;
    });
    finish(io, stream, done);
    data.resize(got);
    return data;
}

/// A read until the peer ends the stream: the bytes, the final error and
/// whether it came. Must stay in place while the read is pending.
struct ReadUntilEnd {
    std::string data;
    boost::system::error_code end = boost::asio::error::would_block;
    bool ended = false;
    char chunk[4096];
    std::function<void()> next;
};

/// Starts reading stream into read until the peer closes or an error ends the stream.
template <typename Stream>
void startReadToEnd(Stream& stream, ReadUntilEnd& read) {
    read.next = [&stream, &read] {
        stream.async_read_some(boost::asio::buffer(read.chunk),
                               [&read](const boost::system::error_code& ec, std::size_t n) {
                                   read.data.append(read.chunk, n);
                                   if (ec) {
                                       read.end = ec;
                                       read.ended = true;
                                       return;
                                   }
                                   read.next();
                               });
    };
    read.next();
}

/// Reads until the peer closes or an error ends the stream (bounded); the bytes and the final error
/// (would_block when time ran out).
template <typename Stream>
std::pair<std::string, boost::system::error_code> readToEnd(boost::asio::io_context& io, Stream& stream) {
    ReadUntilEnd read;
    startReadToEnd(stream, read);
    finish(io, stream, read.ended);
    return {read.data, read.end};
}

/// What a peer saw that sent while it read: the bytes up to the end of the
/// stream, how the stream ended and how the send ended (would_block when time ran out).
struct SentWhileReading {
    std::string received;
    boost::system::error_code end = boost::asio::error::would_block;
    boost::system::error_code sent = boost::asio::error::would_block;
};

/// Writes all of data to stream and meanwhile reads until the peer ends the stream, bounded.
template <typename Stream>
SentWhileReading sendWhileReadingToEnd(boost::asio::io_context& io, Stream& stream, const std::string& data) {
    SentWhileReading result;
    bool written = false;
    boost::asio::async_write(stream, boost::asio::buffer(data), [&](const boost::system::error_code& ec, std::size_t) {
        result.sent = ec;
        written = true;
    });
    ReadUntilEnd read;
    startReadToEnd(stream, read);
    finish(io, stream, [&] { return written && read.ended; });
    result.received = read.data;
    result.end = read.end;
    return result;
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
