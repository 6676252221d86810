/*
 * Implements a datagram connection over its own UDP socket, with no Transport. Identity works as
 * in the stream connection, but numbers come from a separate counter; start reports success at
 * once and the connection always counts as connected. Each receive goes through readGuard and
 * async_receive_from, which overwrites remoteEndpoint with the sender, and each send goes through
 * the write queue to whatever remoteEndpoint then holds, so replies go to the latest sender. init
 * wires errorSignal to a plain posted close rather than a graceful one.
 */
#include "common/connection/AsyncConnectionUdp.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/connection/AuthInfo.hpp"
#include "common/transport/GracefulClose.hpp"

namespace quenmark::transport {

namespace {

// Looked up once, on first use, under its own name, apart from the stream connection's logger.
log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("ASyncConUdp");
    return instance;
}

// UDP connections count apart from transports and stream connections.
std::atomic<std::uint32_t> nextUdpConnectionId{1};

// The most one receive takes: a datagram never carries more over IPv4 or IPv6 without jumbograms.
constexpr std::size_t kReceiveRoom = 64000;

// For example, id 7 gives a new AuthInfo tagged "cid:7".
std::shared_ptr<authentication::AuthInfo> taggedAuthInfo(std::uint32_t id) {
    auto info = std::make_shared<authentication::AuthInfo>();
    info->setTag("cid:" + std::to_string(id));
    return info;
}

}  // namespace

// An id of 0 means the next number is taken from the UDP counter.
AsyncConnectionUdp::AsyncConnectionUdp(boost::asio::io_context& io) : AsyncConnectionUdp(io, nullptr, 0) {}

// A nonzero id is used as given, and a negative one wraps when cast. A supplied AuthInfo keeps its
// tag. remoteEndpoint starts as IPv4 any, port 0, until the first receive fills it in. The queue
// uses FailRecord where the stream connection uses AbortQueue.
AsyncConnectionUdp::AsyncConnectionUdp(boost::asio::io_context& io, std::shared_ptr<authentication::AuthInfo> info,
                                       int id)
    : connectionId(id != 0 ? static_cast<std::uint32_t>(id) : nextUdpConnectionId.fetch_add(1)),
      creationTime(boost::posix_time::second_clock::universal_time()),
      authInfo(info ? std::move(info) : taggedAuthInfo(connectionId)),
      ioService(&io),
      udpSocket(io),
      remoteEndpoint(boost::asio::ip::address_v4::any(), 0),
      writeQueue(
          io, WriteQueue::OnFailure::FailRecord, [this](const WriteQueue::Record& record) { sendRecord(record); },
          [this](const boost::system::error_code& ec, const std::string& context) { printError(ec, context); },
          [this](const std::string& reason) { errorSignal(reason); }) {}

// Qualified, so it names this class's version outright.
AsyncConnectionUdp::~AsyncConnectionUdp() { AsyncConnectionUdp::disconnectErrorSlots(); }

// shared_from_this requires ownership by a shared_ptr. track_foreign stops the slot once the
// connection is gone. Errors lead straight to postClose, because this class has no graceful
// variant.
void AsyncConnectionUdp::init() {
    using boost::placeholders::_1;
    const std::shared_ptr<AsyncConnectionUdp> self = shared_from_this();
    errorSignal.disconnect_all_slots();
    errorSignal.connect(
        decltype(errorSignal)::slot_type(&AsyncConnectionUdp::postClose, self.get(), _1).track_foreign(self));
}

void AsyncConnectionUdp::disconnectErrorSlots() { errorSignal.disconnect_all_slots(); }

void AsyncConnectionUdp::fireError(std::string reason) { errorSignal(std::move(reason)); }

void AsyncConnectionUdp::fireConnected() { connectedSignal(); }

void AsyncConnectionUdp::postStartTransport(StartCallback callback) {
    boost::asio::post(*ioService, [self = shared_from_this(), callback = std::move(callback)]() mutable {
        self->startTransport(std::move(callback));
    });
}

// There is no handshake: a present callback is told success with a zero error code, and an empty
// one is skipped.
void AsyncConnectionUdp::startTransport(StartCallback callback) {
    if (callback) {
        callback(true, boost::system::error_code(0, boost::system::generic_category()));
    }
}

bool AsyncConnectionUdp::isTransportConnected() const { return true; }

void AsyncConnectionUdp::close(std::string reason) {
    if (closed) {
        return;  // the first reason stays
    }
    closeSocket();
    closed = true;
    storeCloseReason(std::move(reason));
    // Datagrams behind the one in flight are not sent on the closed socket.
    writeQueue.close();
}

// The error_code overload keeps close from throwing; a failure is only logged, and close still
// goes on to mark the connection closed.
void AsyncConnectionUdp::closeSocket() {
    boost::system::error_code ec;
    udpSocket.close(ec);
    if (ec) {
        LOG4CPLUS_ERROR(logger(), getLogPrefix() << "Got error '" << ec.message() << "' while closing the socket.");
    }
}

// Callable from any thread; the captured shared_ptr keeps the connection alive until close runs.
void AsyncConnectionUdp::postClose(std::string reason) {
    boost::asio::post(*ioService, [self = shared_from_this(), reason = std::move(reason)]() mutable {
        self->close(std::move(reason));
    });
}

void AsyncConnectionUdp::storeCloseReason(std::string reason) { info.storeCloseReason(std::move(reason)); }

std::string AsyncConnectionUdp::getCloseReason() const { return info.getCloseReason(); }

// Receives

void AsyncConnectionUdp::failRead(const std::string& reason) { errorSignal(reason); }

// If take refuses because a read is outstanding, the call returns before input is touched and the
// handler is neither used nor invoked.
void AsyncConnectionUdp::async_read_some(boost::asio::streambuf& input, IoHandler handler) {
    const auto prefix = [this] { return getLogPrefix(); };
    if (!readGuard.take(logger(), prefix, "async_read_some")) {
        return;
    }
    const auto room = input.prepare(kReceiveRoom);  // std::length_error reaches the caller
    readGuard.start(
        logger(), prefix, "async_read_some", "Exception while async_read",
        [&] {
            udpSocket.async_receive_from(
                room, remoteEndpoint, 0,
                [self = shared_from_this(), &input, handler](const boost::system::error_code& ec, std::size_t n) {
                    // Commits what arrived and makes it readable, and commits nothing when n is 0
                    // on an error. For example, a 512-byte datagram commits 512 of the 64000
                    // prepared bytes. input is captured by reference, so the streambuf must
                    // outlive the receive.
                    input.commit(std::min(n, kReceiveRoom));
                    if (handler) {
                        handler(ec, n);
                    }
                });
        },
        [this](const std::string& reason) { failRead(reason); });
}

// The data lands directly in the caller's buffer; nothing is committed, and the caller uses n.
void AsyncConnectionUdp::async_read_some(boost::asio::mutable_buffers_1 buffer, IoHandler handler) {
    const auto prefix = [this] { return getLogPrefix(); };
    if (!readGuard.take(logger(), prefix, "async_read_some")) {
        return;
    }
    readGuard.start(
        logger(), prefix, "async_read_some", "Exception while async_read",
        [&] {
            // The completion holds the connection: the receive writes the sender into remoteEndpoint.
            udpSocket.async_receive_from(
                buffer, remoteEndpoint, 0,
                [self = shared_from_this(), handler](const boost::system::error_code& ec, std::size_t n) {
                    if (handler) {
                        handler(ec, n);
                    }
                });
        },
        [this](const std::string& reason) { failRead(reason); });
}

bool AsyncConnectionUdp::isReadPending() const { return readGuard.isPending(); }

void AsyncConnectionUdp::clearReadPending() { readGuard.clear(); }

// The bytes are copied and not consumed, so they stay in input.
std::string AsyncConnectionUdp::streambufToString(boost::asio::streambuf& input) const {
    const auto bytes = input.data();
    return std::string(boost::asio::buffers_begin(bytes), boost::asio::buffers_end(bytes));
}

// Sends

void AsyncConnectionUdp::write(SharedBuffer buffer, std::size_t size, std::size_t offset, IoHandler handler) {
    // Passing the shared_ptr keeps the connection alive while the datagram is queued.
    writeQueue.dispatch(shared_from_this(),
                        std::make_shared<utils::WriteBuffers>(std::move(buffer), size, offset, std::move(handler)));
}

void AsyncConnectionUdp::write(std::string data, std::size_t offset, IoHandler handler) {
    writeQueue.dispatch(shared_from_this(),
                        std::make_shared<utils::WriteBuffers>(std::move(data), offset, std::move(handler)));
}

void AsyncConnectionUdp::postWrite(SharedBuffer buffer, std::size_t size, std::size_t offset, IoHandler handler) {
    writeQueue.post(shared_from_this(),
                    std::make_shared<utils::WriteBuffers>(std::move(buffer), size, offset, std::move(handler)));
}

void AsyncConnectionUdp::postWrite(std::string data, std::size_t offset, IoHandler handler) {
    writeQueue.post(shared_from_this(),
                    std::make_shared<utils::WriteBuffers>(std::move(data), offset, std::move(handler)));
}

void AsyncConnectionUdp::sendRecord(const WriteQueue::Record& record) {
    udpSocket.async_send_to(*record->bytes(), remoteEndpoint, 0,
                            [self = shared_from_this(), record](const boost::system::error_code& ec, std::size_t n) {
                                self->writeQueue.onWritten(ec, n);
                            });
}

// Errors

bool AsyncConnectionUdp::isGracefulCloseError(const boost::system::error_code& ec) const {
    // Passes false where the stream connection passes true. Once closed is set, every error counts
    // as graceful.
    return isGracefulCloseCode(ec, false) || closed;
}

void AsyncConnectionUdp::printError(const boost::system::error_code& ec, const std::string& context) const {
    if (isGracefulCloseError(ec)) {
        LOG4CPLUS_DEBUG(logger(), getLogPrefix() << "Connection closed gracefully( " << context << " ).");
    } else {
        LOG4CPLUS_WARN(logger(), getLogPrefix() << context << " Error was : " << ec.message());
    }
}

// Identity and address

std::string AsyncConnectionUdp::getLogPrefix() const { return authInfo ? authInfo->getLogPrefix() : std::string(); }

std::shared_ptr<authentication::AuthInfo> AsyncConnectionUdp::getAuthInfo() const { return authInfo; }

unsigned AsyncConnectionUdp::getConnectionId() const { return connectionId; }

const boost::posix_time::ptime& AsyncConnectionUdp::getCreationTime() const { return creationTime; }

boost::asio::io_context* AsyncConnectionUdp::getIOService() const { return ioService; }

boost::asio::ip::udp::socket& AsyncConnectionUdp::socket() { return udpSocket; }

// The source captures raw this, so it must not be called after the connection is gone.
ConnectionInfo::EndpointSource AsyncConnectionUdp::endpointSource() {
    return [this] {
        const auto endpoint = udpSocket.remote_endpoint();
        return std::make_pair(endpoint.address(), endpoint.port());
    };
}

// All three captures run under one lock of info, the same lock setRemoteIp takes.
void AsyncConnectionUdp::initEndpoint() {
    const auto lock = info.lock();
    initClientIP();
    initClientPort();
    initSockAddr_in();
}

// Unlike the stream connection, there is no type check: the socket is always there. It passes
// false where the stream connection passes true.
void AsyncConnectionUdp::initClientIP() { info.initClientIP(logger(), getLogPrefix(), endpointSource(), false); }

void AsyncConnectionUdp::initClientPort() { info.initClientPort(logger(), getLogPrefix(), endpointSource()); }

void AsyncConnectionUdp::initSockAddr_in() { info.initSockAddr_in(logger(), getLogPrefix(), endpointSource()); }

// Port 0 because only an IP is supplied; the copy goes to storeRemoteIp and the original is moved
// on to rebuild the socket address.
void AsyncConnectionUdp::setRemoteIp(std::string ip) {
    const auto lock = info.lock();
    storeRemoteIp(ip);
    info.storeRemotePort(0);
    updateSockAddr_in(std::move(ip));
}

void AsyncConnectionUdp::storeRemoteIp(std::string ip) { info.storeRemoteIp(std::move(ip)); }

void AsyncConnectionUdp::updateSockAddr_in(std::string ip) { info.updateSockAddr_in(logger(), getLogPrefix(), ip); }

std::string AsyncConnectionUdp::getRemoteIp() const { return info.getRemoteIp(); }

unsigned short AsyncConnectionUdp::getRemotePort() const { return info.getRemotePort(); }

bool AsyncConnectionUdp::getSockAddr(const sockaddr** out, int* outLength) const {
    return info.getSockAddr(out, outLength);
}

void AsyncConnectionUdp::setCountry(std::string country) { info.setCountry(std::move(country)); }

std::string AsyncConnectionUdp::getCountry() const { return info.getCountry(); }

// AF_INET gives the size of sockaddr_in; any other family is sized as sockaddr_in6.
int AsyncConnectionUdp::sockAddrLength(const sockaddr* address) {
    return address->sa_family == AF_INET ? static_cast<int>(sizeof(sockaddr_in))
                                         : static_cast<int>(sizeof(sockaddr_in6));
}

}  // namespace quenmark::transport
