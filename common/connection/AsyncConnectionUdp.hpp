#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/signals2/signal.hpp>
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

/// A datagram connection over a UDP socket of its own, with the identity,
/// close and write queue of AsyncConnection: each queued record leaves as one
/// datagram to the remote endpoint (a failed send fails only its own record),
/// and a receive makes its sender the new remote endpoint. The socket, the
/// endpoint and the queue are touched only on the connection's io_context:
/// issue receives and socket set-up there.
class AsyncConnectionUdp : public std::enable_shared_from_this<AsyncConnectionUdp> {
public:
    /// The shared buffer of a buffer-form write.
    using SharedBuffer = utils::WriteBuffers::Buffer;

    /// Emitted by a subclass when its socket is ready.
    boost::signals2::signal<void()> connectedSignal;
    /// Emitted with a reason when the connection fails; init wires it to a close.
    boost::signals2::signal<void(std::string)> errorSignal;

    /// Takes the next UDP connection number; the socket stays closed.
    explicit AsyncConnectionUdp(boost::asio::io_context& io);
    /// Uses id as the number (0: the next one); a given AuthInfo keeps its tag.
    AsyncConnectionUdp(boost::asio::io_context& io, std::shared_ptr<authentication::AuthInfo> authInfo, int id);
    AsyncConnectionUdp(const AsyncConnectionUdp&) = delete;
    AsyncConnectionUdp& operator=(const AsyncConnectionUdp&) = delete;
    virtual ~AsyncConnectionUdp();

    /// Wires errorSignal to a close (weakly).
    virtual void init();
    /// Disconnects every slot of errorSignal.
    virtual void disconnectErrorSlots();
    /// Queues a buffer-form datagram; runs at once when called on the connection's context.
    virtual void write(SharedBuffer buffer, std::size_t size, std::size_t offset, IoHandler handler);
    /// Queues a string datagram; runs at once when called on the connection's context.
    virtual void write(std::string data, std::size_t offset, IoHandler handler);
    /// Queues a buffer-form datagram later, on the connection's context.
    virtual void postWrite(SharedBuffer buffer, std::size_t size, std::size_t offset, IoHandler handler);
    /// Queues a string datagram later, on the connection's context.
    virtual void postWrite(std::string data, std::size_t offset, IoHandler handler);
    /// Receives one datagram (up to 64000 bytes) into input; throws std::length_error when input cannot take them.
    virtual void async_read_some(boost::asio::streambuf& input, IoHandler handler);
    /// Receives one datagram into buffer.
    virtual void async_read_some(boost::asio::mutable_buffers_1 buffer, IoHandler handler);
    /// True while a receive is outstanding.
    virtual bool isReadPending() const;
    /// Frees the read guard; the owner calls it first in its receive completion.
    virtual void clearReadPending();
    /// The remote address as text (from initEndpoint or setRemoteIp).
    virtual std::string getRemoteIp() const;
    /// The remote port.
    virtual unsigned short getRemotePort() const;
    /// The remote socket address and its length; false when there is none.
    virtual bool getSockAddr(const sockaddr** out, int* outLength) const;
    /// The connection's io_context.
    virtual boost::asio::io_context* getIOService() const;
    /// Posts close(reason) to the connection's context.
    virtual void postClose(std::string reason);
    /// Posts startTransport(callback).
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
    /// The identity and log context.
    virtual std::shared_ptr<authentication::AuthInfo> getAuthInfo() const;
    /// The UDP socket, to open and configure it on the connection's context.
    virtual boost::asio::ip::udp::socket& socket();
    /// Captures the connected peer of the socket (there is none unless a caller connected it).
    virtual void initEndpoint();
    /// Sets the free-text country.
    virtual void setCountry(std::string country);
    /// The free-text country.
    virtual std::string getCountry() const;
    /// Always true: there is no transport to come up.
    virtual bool isTransportConnected() const;
    /// Replaces the remote address text by ip with port 0 and rebuilds the block.
    virtual void setRemoteIp(std::string ip);
    /// A copy of input's readable bytes; consumes nothing.
    virtual std::string streambufToString(boost::asio::streambuf& input) const;

    /// 16 for an AF_INET block, else 28.
    static int sockAddrLength(const sockaddr* address);

protected:
    /// Closes the socket, logging a failure.
    virtual void closeSocket();
    /// Captures the remote address text.
    virtual void initClientIP();
    /// Captures the remote port.
    virtual void initClientPort();
    /// Captures the remote socket address block.
    virtual void initSockAddr_in();
    /// Closes the socket once and keeps the first reason; runs on the connection's context.
    virtual void close(std::string reason);
    /// Reports success at once: the socket needs no start.
    virtual void startTransport(StartCallback callback);
    /// Emits errorSignal.
    virtual void fireError(std::string reason);
    /// Replaces the address text.
    virtual void storeRemoteIp(std::string ip);
    /// Rebuilds the socket address block from ip with port 0.
    virtual void updateSockAddr_in(std::string ip);
    /// Emits connectedSignal.
    virtual void fireConnected();
    /// Keeps the close reason.
    void storeCloseReason(std::string reason);
    /// Sets where the datagrams go; on the connection's context.
    void setRemoteEndpoint(const boost::asio::ip::udp::endpoint& endpoint) { remoteEndpoint = endpoint; }
    /// Where the datagrams go; on the connection's context.
    const boost::asio::ip::udp::endpoint& getRemoteEndpoint() const noexcept { return remoteEndpoint; }

private:
    /// Sends record as one datagram to the remote endpoint.
    void sendRecord(const WriteQueue::Record& record);
    void failRead(const std::string& reason);
    ConnectionInfo::EndpointSource endpointSource();

    const std::uint32_t connectionId;
    const boost::posix_time::ptime creationTime;
    std::shared_ptr<authentication::AuthInfo> authInfo;
    boost::asio::io_context* ioService;
    boost::asio::ip::udp::socket udpSocket;
    boost::asio::ip::udp::endpoint remoteEndpoint;
    WriteQueue writeQueue;
    ReadGuard readGuard;
    std::atomic<bool> closed{false};
    ConnectionInfo info;
};

}  // namespace quenmark::transport
