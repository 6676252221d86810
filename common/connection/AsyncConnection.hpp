#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/signals2/signal.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/connection/ConnectionInfo.hpp"
#include "common/connection/ReadGuard.hpp"
#include "common/connection/WriteQueue.hpp"
#include "common/transport/IoHandlers.hpp"
#include "common/transport/WriteBuffers.hpp"

namespace quenmark::authentication {
class AuthInfo;
}

namespace quenmark::transport {

class Transport;

/// A stream connection over a Transport: a numbered identity whose tag
/// ("cid:" and the number) the transport's log lines share, the remote
/// address, a start, a close that happens once and keeps its reason, one
/// outstanding read at a time and an ordered write queue. Lives on the
/// transport's io_context: close, the write queue and all completions run
/// there, one at a time. Always owned by a shared_ptr; call init before the
/// transport starts.
class AsyncConnection : public std::enable_shared_from_this<AsyncConnection> {
public:
    /// The shared buffer of a buffer-form write.
    using SharedBuffer = utils::WriteBuffers::Buffer;

    /// Emitted when the transport is connected.
    boost::signals2::signal<void()> connectedSignal;
    /// Emitted with a reason when the connection or its transport fails; init wires it to a graceful close.
    boost::signals2::signal<void(std::string)> errorSignal;

    /// Takes the next connection number and tags the transport's AuthInfo with it; a null transport throws
    /// std::invalid_argument.
    explicit AsyncConnection(std::shared_ptr<Transport> transport);
    /// Uses id as the number; a given AuthInfo keeps its tag.
    AsyncConnection(std::shared_ptr<Transport> transport, std::shared_ptr<authentication::AuthInfo> authInfo, int id);
    AsyncConnection(const AsyncConnection&) = delete;
    AsyncConnection& operator=(const AsyncConnection&) = delete;
    virtual ~AsyncConnection();

    /// Wires errorSignal to a graceful close and the transport's signals to this connection (weakly).
    virtual void init();
    /// Disconnects every slot of errorSignal.
    virtual void disconnectErrorSlots();
    /// Queues a buffer-form write; runs at once when called on the connection's context.
    virtual void write(SharedBuffer buffer, std::size_t size, std::size_t offset, IoHandler handler);
    /// Queues a string write; runs at once when called on the connection's context.
    virtual void write(std::string data, std::size_t offset, IoHandler handler);
    /// Queues a buffer-form write later, on the connection's context.
    virtual void postWrite(SharedBuffer buffer, std::size_t size, std::size_t offset, IoHandler handler);
    /// Queues a string write later, on the connection's context.
    virtual void postWrite(std::string data, std::size_t offset, IoHandler handler);
    /// Reads exactly size bytes into buffer. Reads are issued on the connection's context.
    virtual void async_read(boost::asio::mutable_buffers_1 buffer, std::size_t size, IoHandler handler);
    /// Reads exactly size bytes into input.
    virtual void async_read(boost::asio::streambuf& input, std::size_t size, IoHandler handler);
    /// Reads at least one byte into input.
    virtual void async_read_some(boost::asio::streambuf& input, IoHandler handler);
    /// One read_some into buffer.
    virtual void async_read_some(boost::asio::mutable_buffers_1 buffer, IoHandler handler);
    /// Reads into input until condition matches.
    virtual void async_read_until(boost::asio::streambuf& input, MatchCondition condition, IoHandler handler);
    /// Reads into input until delimiter.
    virtual void async_read_until(boost::asio::streambuf& input, std::string delimiter, IoHandler handler);
    /// Ends the sending direction and keeps reading; handler(ec, 0) runs on the connection's context.
    virtual void async_shutdownSend(IoHandler handler);
    /// True while a read is outstanding.
    virtual bool isReadPending() const;
    /// True while a write is in flight.
    virtual bool isWriting() const;
    /// Frees the read guard; the owner calls it first in its read completion.
    virtual void clearReadPending();
    /// The remote address as text.
    virtual std::string getRemoteIp() const;
    /// The remote port.
    virtual unsigned short getRemotePort() const;
    /// The remote socket address and its length; false when there is none.
    virtual bool getSockAddr(const sockaddr** out, int* outLength) const;
    /// The transport's io_context.
    virtual boost::asio::io_context* getIOService() const;
    /// Posts closeGracefully(reason) to the connection's context.
    virtual void postCloseGracefully(std::string reason);
    /// Posts close(reason) to the connection's context.
    virtual void postClose(std::string reason);
    /// Posts the transport's start; callback (may be empty) gets its outcome.
    virtual void postStartTransport(StartCallback callback);
    /// The connection's number.
    virtual unsigned getConnectionId() const;
    /// The UTC time of construction, whole seconds.
    virtual const boost::posix_time::ptime& getCreationTime() const;
    /// The reason given to the first close; empty before.
    virtual std::string getCloseReason() const;
    /// The AuthInfo's log prefix, or "" without one.
    virtual std::string getLogPrefix() const;
    /// True for errors that only mean that the peer or we ended the connection, and for any after the close.
    virtual bool isGracefulCloseError(const boost::system::error_code& ec) const;
    /// DEBUG for a graceful close, else WARN naming context and the error.
    virtual void printError(const boost::system::error_code& ec, const std::string& context) const;
    /// The identity and log context shared with the transport.
    virtual std::shared_ptr<authentication::AuthInfo> getAuthInfo() const;
    /// Captures the peer's address from the transport's socket; call before the transport starts.
    virtual void initEndpoint();
    /// Sets the free-text country.
    virtual void setCountry(std::string country);
    /// The free-text country.
    virtual std::string getCountry() const;
    /// True while the transport is up.
    virtual bool isTransportConnected() const;
    /// Replaces the remote address by ip with port 0 (a client address reported by a proxy).
    virtual void setRemoteIp(std::string ip);
    /// A copy of input's readable bytes; consumes nothing.
    virtual std::string streambufToString(boost::asio::streambuf& input) const;

protected:
    /// Captures the remote address text.
    virtual void initClientIP();
    /// Captures the remote port.
    virtual void initClientPort();
    /// Captures the remote socket address block.
    virtual void initSockAddr_in();
    /// Shuts the transport down once and keeps the first reason; runs on the connection's context.
    virtual void close(std::string reason);
    /// Here the same as close.
    virtual void closeGracefully(std::string reason);
    /// Starts the transport; runs on the connection's context.
    virtual void startTransport(StartCallback callback);
    /// Gives the transport's start a deadline (Transport::setStartDeadline); call before startTransport.
    void setTransportStartDeadline(std::chrono::steady_clock::time_point deadline);
    /// Emits errorSignal.
    virtual void fireError(std::string reason);
    /// Replaces the address text.
    virtual void storeRemoteIp(std::string ip);
    /// Rebuilds the socket address block from ip with port 0.
    virtual void updateSockAddr_in(const std::string& ip);
    /// Emits connectedSignal.
    virtual void fireConnected();
    /// Keeps the close reason.
    void storeCloseReason(std::string reason);
    /// The memory the write queue keeps: its records and their bytes, the one in flight included. On the context.
    std::size_t queuedWriteBytes() const noexcept;
    /// Runs on the context after every completed write, once the write's handler has run and the queue has
    /// moved on; does nothing here.
    virtual void onWriteCompleted(const boost::system::error_code& ec);

private:
    /// Sets up what both public constructors share; a null transport throws std::invalid_argument.
    AsyncConnection(std::shared_ptr<Transport> transport, std::uint32_t id);
    void sendRecord(const WriteQueue::Record& record);
    template <typename Start>
    void guardedRead(const char* operation, const char* catchAllReason, const Start& start);
    ConnectionInfo::EndpointSource endpointSource() const;

    const std::uint32_t connectionId;
    const boost::posix_time::ptime creationTime;
    std::shared_ptr<authentication::AuthInfo> authInfo;
    std::shared_ptr<Transport> transport;
    boost::asio::io_context* ioService;
    WriteQueue writeQueue;
    ReadGuard readGuard;
    std::atomic<bool> closed{false};
    ConnectionInfo info;
};

}  // namespace quenmark::transport
