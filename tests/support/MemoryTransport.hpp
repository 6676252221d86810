#pragma once

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/transport/Transport.hpp"
#include "common/transport/WriteBuffers.hpp"

// Header only: the fuzz targets use it too, and they build without the test support library.
namespace quenmark::test {

/// An Asio read stream over bytes in memory that hands them out in pieces of
/// the given sizes, in turn, the last size over again (a piece of 0 counts as
/// 1; without sizes, all at once), so that a reader sees every split it must
/// cope with. Past the end it reports end of stream. Completions are posted to
/// the io_context.
class MemoryStream {
public:
    using executor_type = boost::asio::io_context::executor_type;

    MemoryStream(boost::asio::io_context& io, std::string bytes, std::vector<std::size_t> pieces)
        : io(io), bytes(std::move(bytes)), pieces(std::move(pieces)) {}

    executor_type get_executor() noexcept { return io.get_executor(); }

    template <typename MutableBuffers, typename Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        const std::size_t room = boost::asio::buffer_size(buffers);
        const std::size_t n = closed ? 0 : std::min({room, pieceLeft(), bytes.size() - offset});
        boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes.data() + offset, n));
        offset += n;
        inPiece += n;
        boost::system::error_code ec;
        if (closed) {
            ec = boost::asio::error::operation_aborted;
        } else if (room > 0 && n == 0) {
            ec = boost::asio::error::eof;
        }
        boost::asio::post(io, [handler = std::forward<Handler>(handler), ec, n]() mutable { handler(ec, n); });
    }

    /// Later reads fail with operation_aborted.
    void close() noexcept { closed = true; }

private:
    std::size_t pieceLeft() {
        if (pieces.empty()) {
            return bytes.size();
        }
        if (inPiece >= pieceSize()) {
            pieceIndex = std::min(pieceIndex + 1, pieces.size() - 1);
            inPiece = 0;
        }
        return pieceSize() - inPiece;
    }

    std::size_t pieceSize() const { return std::max<std::size_t>(pieces[pieceIndex], 1); }

    boost::asio::io_context& io;
    const std::string bytes;
    const std::vector<std::size_t> pieces;
    std::size_t offset = 0;
    std::size_t pieceIndex = 0;
    std::size_t inPiece = 0;
    bool closed = false;
};

/// A Transport over a MemoryStream: reads come from the stream, writes are
/// collected and complete at once. For a connection's failure paths a test can
/// also hold writes until it completes them, keep reads from ever completing,
/// or make reads throw. Run its io_context on one thread, and touch the fields
/// only there.
class MemoryTransport : public transport::Transport {
public:
    /// Reads will yield bytes in pieces (see MemoryStream).
    explicit MemoryTransport(boost::asio::io_context& io, std::string bytes = {}, std::vector<std::size_t> pieces = {})
        : Transport(io, nullptr), stream(io, std::move(bytes), std::move(pieces)) {}

    /// Every byte written, in order.
    std::string written;
    /// The bytes of each write handed over, in order.
    std::vector<std::string> writes;
    /// When set, a write waits for completeWrite; otherwise it completes at once (posted) with success.
    bool holdWrites = false;
    /// The largest number of writes in flight at once.
    std::size_t maxInFlight = 0;
    /// When set, a read takes nothing from the stream and never completes.
    bool holdReads = false;
    /// Reads started while holdReads was set.
    std::size_t heldReads = 0;
    /// Called by every read before it starts; a test makes reads throw with it.
    std::function<void()> readThrows;
    /// Calls of shutdown.
    int shutdowns = 0;

    /// Completes the oldest write in flight with ec (success: all its bytes).
    void completeWrite(const boost::system::error_code& ec) {
        auto [handler, size] = std::move(inFlight.front());
        inFlight.pop_front();
        if (handler) {
            handler(ec, ec ? 0 : size);
        }
    }

    void start(transport::StartCallback onStarted, const std::string&) override {
        setConnected(true);
        if (onStarted) {
            onStarted(true, {});
        }
        connectedSignal();
    }
    void cancel(boost::system::error_code& ec) override { ec = {}; }
    void shutdown() override {
        ++shutdowns;
        stream.close();
        setConnected(false);
    }
    void async_shutdownSend(transport::IoHandler handler) override { complete(std::move(handler), {}, 0); }
    void async_write(const std::shared_ptr<utils::WriteBuffers>& buffers, transport::IoHandler handler) override {
        const auto data = buffers->bytes();
        if (!data) {
            complete(std::move(handler), boost::asio::error::invalid_argument, 0);
            return;
        }
        writes.emplace_back(static_cast<const char*>(data->data()), data->size());
        written += writes.back();
        inFlight.emplace_back(std::move(handler), data->size());
        maxInFlight = std::max(maxInFlight, inFlight.size());
        if (!holdWrites) {
            boost::asio::post(getIOService(), [self = shared_from_this(), this] { completeWrite({}); });
        }
    }
    void async_read(boost::asio::mutable_buffers_1 buffer, std::size_t n, transport::IoHandler handler) override {
        if (startRead()) {
            boost::asio::async_read(stream, buffer, boost::asio::transfer_exactly(n), holding(std::move(handler)));
        }
    }
    void async_read(boost::asio::streambuf& buffer, std::size_t n, transport::IoHandler handler) override {
        if (startRead()) {
            boost::asio::async_read(stream, buffer, boost::asio::transfer_exactly(n), holding(std::move(handler)));
        }
    }
    void async_read_some(boost::asio::streambuf& buffer, transport::IoHandler handler) override {
        if (startRead()) {
            boost::asio::async_read(stream, buffer, boost::asio::transfer_at_least(1), holding(std::move(handler)));
        }
    }
    void async_read_some(boost::asio::mutable_buffers_1 buffer, transport::IoHandler handler) override {
        if (startRead()) {
            stream.async_read_some(buffer, holding(std::move(handler)));
        }
    }
    void async_read_until(boost::asio::streambuf& buffer, transport::MatchCondition condition,
                          transport::IoHandler handler) override {
        if (startRead()) {
            boost::asio::async_read_until(stream, buffer, std::move(condition), holding(std::move(handler)));
        }
    }
    void async_read_until(boost::asio::streambuf& buffer, std::string delimiter,
                          transport::IoHandler handler) override {
        if (startRead()) {
            boost::asio::async_read_until(stream, buffer, delimiter, holding(std::move(handler)));
        }
    }

private:
    // False when the read is held; its handler is dropped, so that a handler
    // holding its connection cannot keep both alive.
    bool startRead() {
        if (readThrows) {
            readThrows();
        }
        if (holdReads) {
            ++heldReads;
            return false;
        }
        return true;
    }
    // The pending operation keeps the transport alive, as a socket transport's does.
    transport::IoHandler holding(transport::IoHandler handler) {
        return [self = shared_from_this(), handler = std::move(handler)](const boost::system::error_code& ec,
                                                                         std::size_t n) {
            if (handler) {
                handler(ec, n);
            }
        };
    }
    void complete(transport::IoHandler handler, const boost::system::error_code& ec, std::size_t n) {
        boost::asio::post(getIOService(), [done = holding(std::move(handler)), ec, n] { done(ec, n); });
    }

    MemoryStream stream;
    std::deque<std::pair<transport::IoHandler, std::size_t>> inFlight;  // handler and size of each write
};

}  // namespace quenmark::test
