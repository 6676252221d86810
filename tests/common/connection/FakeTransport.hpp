#pragma once

#include <boost/asio/post.hpp>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/transport/Transport.hpp"
#include "common/transport/WriteBuffers.hpp"

namespace quenmark::test {

/// A Transport without a socket for the connection's failure paths: writes
/// are recorded and completed when the test says so (or at once), reads are
/// kept and never complete unless the test completes them, and a read can be
/// made to throw. Touch it only on its context (runOn).
class FakeTransport : public transport::Transport {
public:
    explicit FakeTransport(boost::asio::io_context& io) : Transport(io, nullptr) {}

    /// Bytes of every write handed over, in order.
    std::vector<std::string> writes;
    /// Writes handed over and not completed yet.
    std::deque<transport::IoHandler> pendingWrites;
    /// The largest number of writes in flight at once.
    std::size_t maxInFlight = 0;
    /// When false, each write completes at once (posted) with success.
    bool holdWrites = true;
    /// Thrown by every read when set.
    std::function<void()> readThrows;
    /// Handlers of the reads started.
    std::vector<transport::IoHandler> reads;
    /// Calls of shutdown.
    int shutdowns = 0;
    /// Calls of async_shutdownSend; each completes at once (posted) with success.
    int sendShutdowns = 0;

    /// Completes the oldest pending write with ec (success: all its bytes).
    void completeWrite(const boost::system::error_code& ec) {
        auto handler = std::move(pendingWrites.front());
        pendingWrites.pop_front();
        handler(ec, ec ? 0 : writes[writes.size() - pendingWrites.size() - 1].size());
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
        setConnected(false);
    }
    void async_shutdownSend(transport::IoHandler handler) override {
        ++sendShutdowns;
        boost::asio::post(getIOService(), [self = shared_from_this(), handler] { handler({}, 0); });
    }
    void async_write(const std::shared_ptr<utils::WriteBuffers>& buffers, transport::IoHandler handler) override {
        const auto bytes = buffers->bytes();
        writes.emplace_back(static_cast<const char*>(bytes->data()), bytes->size());
        pendingWrites.push_back(std::move(handler));
        maxInFlight = std::max(maxInFlight, pendingWrites.size());
        if (!holdWrites) {
            boost::asio::post(getIOService(), [self = shared_from_this(), this] { completeWrite({}); });
        }
    }
    void async_read(boost::asio::mutable_buffers_1, std::size_t, transport::IoHandler h) override { read(h); }
    void async_read(boost::asio::streambuf&, std::size_t, transport::IoHandler h) override { read(h); }
    void async_read_some(boost::asio::streambuf&, transport::IoHandler h) override { read(h); }
    void async_read_some(boost::asio::mutable_buffers_1, transport::IoHandler h) override { read(h); }
    void async_read_until(boost::asio::streambuf&, transport::MatchCondition, transport::IoHandler h) override {
        read(h);
    }
    void async_read_until(boost::asio::streambuf&, std::string, transport::IoHandler h) override { read(h); }

private:
    void read(const transport::IoHandler& handler) {
        if (readThrows) {
            readThrows();
        }
        reads.push_back(handler);
    }
};

}  // namespace quenmark::test
