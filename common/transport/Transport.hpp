#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/transport/IoHandlers.hpp"

namespace quenmark::authentication {
class AuthInfo;
}

namespace quenmark::utils {
class WriteBuffers;
}

namespace quenmark::transport {

/// The byte stream under a connection, over an already connected socket.
/// Everything but construction, the AuthInfo accessors and isConnected runs on
/// the transport's own io_context, which one pool thread runs; pending
/// operations hold the transport, so it must be owned by a shared_ptr.
class Transport : public std::enable_shared_from_this<Transport> {
public:
    /// Fired with a reason when the transport fails to come up.
    boost::signals2::signal<void(std::string)> errorSignal;
    /// Fired when the transport has come up.
    boost::signals2::signal<void()> connectedSignal;

    /// Takes the next transport number; without authInfo makes one tagged "tid:" and the number.
    Transport(boost::asio::io_context& io, std::shared_ptr<authentication::AuthInfo> authInfo);
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    virtual ~Transport();

    /// True once the transport has come up and until it is shut down; any thread.
    virtual bool isConnected() const;
    /// Brings the stream up; onStarted is called once when done. hostName is the TLS server name.
    virtual void start(StartCallback onStarted, const std::string& hostName) = 0;
    /// From deadline on, a start still in progress does no more work and fails with timed_out; call before
    /// start. Does nothing here: only a TLS handshake has such work.
    virtual void setStartDeadline(std::chrono::steady_clock::time_point deadline);
    /// Cancels the pending operations on the socket.
    virtual void cancel(boost::system::error_code& ec) = 0;
    /// Takes the stream down and closes the socket.
    virtual void shutdown() = 0;
    /// Ends the sending direction and keeps reading; handler(ec, 0) runs on the context once the end is sent.
    virtual void async_shutdownSend(IoHandler handler) = 0;
    /// Writes every byte the record stands for, then calls handler; the caller keeps the record alive.
    virtual void async_write(const std::shared_ptr<utils::WriteBuffers>& buffers, IoHandler handler) = 0;
    /// Reads exactly n bytes into buffer.
    virtual void async_read(boost::asio::mutable_buffers_1 buffer, std::size_t n, IoHandler handler) = 0;
    /// Reads exactly n bytes into buffer's input sequence.
    virtual void async_read(boost::asio::streambuf& buffer, std::size_t n, IoHandler handler) = 0;
    /// Reads at least one byte into buffer.
    virtual void async_read_some(boost::asio::streambuf& buffer, IoHandler handler) = 0;
    /// One read_some into buffer.
    virtual void async_read_some(boost::asio::mutable_buffers_1 buffer, IoHandler handler) = 0;
    /// Reads until condition matches; the handler's size is the position past the match.
    virtual void async_read_until(boost::asio::streambuf& buffer, MatchCondition condition, IoHandler handler) = 0;
    /// Reads until delimiter; the handler's size is the position past it.
    virtual void async_read_until(boost::asio::streambuf& buffer, std::string delimiter, IoHandler handler) = 0;
    /// The AuthInfo's log prefix, or "" without one.
    virtual std::string getLogPrefix() const;
    /// Replaces the AuthInfo; any thread.
    virtual void setAuthInfo(std::shared_ptr<authentication::AuthInfo> info);
    /// The AuthInfo; any thread.
    virtual std::shared_ptr<authentication::AuthInfo> getAuthInfo() const;

    /// The io_context every operation of the transport runs on.
    boost::asio::io_context& getIOService() const noexcept { return ioContext; }
    /// The transport's number.
    std::uint32_t getTransportId() const noexcept { return transportId; }

protected:
    /// Records whether the stream is up.
    void setConnected(bool value) noexcept { connected = value; }
    /// Calls and forgets the start callback kept by a start in progress, when there is one.
    void finishStart(bool success, const boost::system::error_code& ec);
    /// Keeps the callback of a start in progress.
    void keepStartCallback(StartCallback callback) { onStarted = std::move(callback); }

private:
    const std::uint32_t transportId;
    boost::asio::io_context& ioContext;
    std::atomic<bool> connected{false};
    StartCallback onStarted;
    std::shared_ptr<authentication::AuthInfo> authInfo;
};

}  // namespace quenmark::transport
