/*
 * Implements the stream connection on top of a Transport. The private constructor checks the
 * transport, takes its io_context and builds a write queue whose sends go to sendRecord, while the
 * public constructors attach an AuthInfo tagged "cid:" plus the connection number. init must run
 * once the object is owned by a shared_ptr: it routes transport errors into errorSignal, which
 * posts a graceful close onto the context. Reads pass through readGuard so only one is
 * outstanding; each write completion goes to the queue and then to onWriteCompleted. Address data
 * is captured into info under its lock, and only for a SocketTransport.
 */
#include "common/connection/AsyncConnection.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <stdexcept>

#include "common/connection/AuthInfo.hpp"
#include "common/transport/GracefulClose.hpp"
#include "common/transport/SocketTransport.hpp"
#include "common/transport/Transport.hpp"

namespace quenmark::transport {

namespace {

// Function-local static, so the logger is looked up once, on first use.
log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("ASyncCon");
    return instance;
}

// Stream connections count apart from transports and UDP connections.
std::atomic<std::uint32_t> nextConnectionId{1};

// Runs inside the member initializers, so a null transport throws before ioService dereferences
// it.
std::shared_ptr<Transport> requireTransport(std::shared_ptr<Transport> transport) {
    if (!transport) {
        throw std::invalid_argument("AsyncConnection needs a transport");
    }
    return transport;
}

// For example, id 42 gives "cid:42".
std::string tagFor(std::uint32_t id) { return "cid:" + std::to_string(id); }

}  // namespace

// The three lambdas capture raw this: queued sends go to sendRecord, error reports to printError
// and failures to errorSignal. The queue runs on the transport's context, the same one that close
// and the reads use.
AsyncConnection::AsyncConnection(std::shared_ptr<Transport> transportIn, std::uint32_t id)
    : connectionId(id),
      creationTime(boost::posix_time::second_clock::universal_time()),
      transport(requireTransport(std::move(transportIn))),
      ioService(&transport->getIOService()),
      writeQueue(
          *ioService, WriteQueue::OnFailure::AbortQueue,
          [this](const WriteQueue::Record& record) { sendRecord(record); },
          [this](const boost::system::error_code& ec, const std::string& context) { printError(ec, context); },
          [this](const std::string& reason) { errorSignal(reason); }) {}

// fetch_add returns the old value, so the first connection gets 1 and the next gets 2. An AuthInfo
// the transport already holds is retagged, and its old tag is lost. A fresh one is tagged before
// setAuthInfo, so the transport never holds it untagged.
AsyncConnection::AsyncConnection(std::shared_ptr<Transport> transportIn)
    : AsyncConnection(std::move(transportIn), nextConnectionId.fetch_add(1)) {
    authInfo = transport->getAuthInfo();
    const bool transportHadOne = authInfo != nullptr;
    if (!transportHadOne) {
        authInfo = std::make_shared<authentication::AuthInfo>();
    }
    // From now on the transport's own lines carry the connection's tag too.
    authInfo->setTag(tagFor(connectionId));
    if (!transportHadOne) {
        transport->setAuthInfo(authInfo);
    }
}

// The int is cast to uint32, so -1 becomes 4294967295. If the transport already has an AuthInfo,
// it keeps its own, and the connection and transport may then log under different tags.
AsyncConnection::AsyncConnection(std::shared_ptr<Transport> transportIn,
                                 std::shared_ptr<authentication::AuthInfo> authInfoIn, int id)
    : AsyncConnection(std::move(transportIn), static_cast<std::uint32_t>(id)) {
    authInfo = std::move(authInfoIn);
    if (!authInfo) {
        authInfo = std::make_shared<authentication::AuthInfo>();
        authInfo->setTag(tagFor(connectionId));
    }
    if (!transport->getAuthInfo()) {
        transport->setAuthInfo(authInfo);
    }
}

// The qualified call names this class's version outright; in a destructor a virtual call would not
// reach a derived class anyway.
AsyncConnection::~AsyncConnection() { AsyncConnection::disconnectErrorSlots(); }

// shared_from_this throws std::bad_weak_ptr unless a shared_ptr owns the object. track_foreign
// ties each slot to a weak reference, so a slot stops firing once the connection is destroyed,
// even though it binds a raw pointer. errorSignal is cleared first so that a repeated init does
// not stack graceful closes.
void AsyncConnection::init() {
    using boost::placeholders::_1;
    const std::shared_ptr<AsyncConnection> self = shared_from_this();
    errorSignal.disconnect_all_slots();
    errorSignal.connect(
        decltype(errorSignal)::slot_type(&AsyncConnection::postCloseGracefully, self.get(), _1).track_foreign(self));
    transport->errorSignal.connect(
        decltype(transport->errorSignal)::slot_type(&AsyncConnection::fireError, self.get(), _1).track_foreign(self));
    transport->connectedSignal.connect(
        decltype(transport->connectedSignal)::slot_type(&AsyncConnection::fireConnected, self.get())
            .track_foreign(self));
}

void AsyncConnection::disconnectErrorSlots() { errorSignal.disconnect_all_slots(); }

void AsyncConnection::fireError(std::string reason) { errorSignal(std::move(reason)); }

void AsyncConnection::fireConnected() { connectedSignal(); }

// The captured shared_ptr keeps the connection alive until the posted start runs.
void AsyncConnection::postStartTransport(StartCallback callback) {
    boost::asio::post(*ioService, [self = shared_from_this(), callback = std::move(callback)]() mutable {
        self->startTransport(std::move(callback));
    });
}

// The completion holds the connection until the transport reports. An empty callback is skipped,
// so the outcome is then dropped.
void AsyncConnection::startTransport(StartCallback callback) {
    transport->start(
        [self = shared_from_this(), callback = std::move(callback)](bool ok, const boost::system::error_code& ec) {
            if (callback) {
                callback(ok, ec);
            }
        },
        "");
}

void AsyncConnection::setTransportStartDeadline(std::chrono::steady_clock::time_point deadline) {
    transport->setStartDeadline(deadline);
}

// The second and later calls return at once. The transport is shut down before closed is set and
// before the queue is closed.
void AsyncConnection::close(std::string reason) {
    if (closed) {
        return;  // the first reason stays
    }
    transport->shutdown();
    closed = true;
    storeCloseReason(std::move(reason));
    // Writes behind the one in flight never reach the shut-down transport.
    writeQueue.close();
}

void AsyncConnection::closeGracefully(std::string reason) { close(std::move(reason)); }

// Callable from any thread; close itself then runs on the context with the connection held alive.
void AsyncConnection::postClose(std::string reason) {
    boost::asio::post(*ioService, [self = shared_from_this(), reason = std::move(reason)]() mutable {
        self->close(std::move(reason));
    });
}

// This is the target that init gives errorSignal, so an error raised on any thread ends up closing
// on the context.
void AsyncConnection::postCloseGracefully(std::string reason) {
    boost::asio::post(*ioService, [self = shared_from_this(), reason = std::move(reason)]() mutable {
        self->closeGracefully(std::move(reason));
    });
}

void AsyncConnection::storeCloseReason(std::string reason) { info.storeCloseReason(std::move(reason)); }

std::string AsyncConnection::getCloseReason() const { return info.getCloseReason(); }

// Reads

template <typename Start>
void AsyncConnection::guardedRead(const char* operation, const char* catchAllReason, const Start& start) {
    // Deferred, so the log prefix is only built when the guard actually logs.
    const auto prefix = [this] { return getLogPrefix(); };
    // When take refuses, which is the case while another read is outstanding, start never runs and
    // this call neither uses nor invokes the handler.
    if (!readGuard.take(logger(), prefix, operation)) {
        return;
    }
    // Passes the start along with the catch-all reason text and a callback that emits errorSignal,
    // which init wires to a posted graceful close.
    readGuard.start(logger(), prefix, operation, catchAllReason, start,
                    [this](const std::string& reason) { errorSignal(reason); });
}

void AsyncConnection::async_read(boost::asio::mutable_buffers_1 buffer, std::size_t size, IoHandler handler) {
    // Both async_read forms and both async_read_some forms share the reason "Exception while
    // async_read"; the async_read_until forms have their own.
    guardedRead("async_read", "Exception while async_read",
                [&] { transport->async_read(buffer, size, std::move(handler)); });
}

void AsyncConnection::async_read(boost::asio::streambuf& input, std::size_t size, IoHandler handler) {
    guardedRead("async_read", "Exception while async_read",
                [&] { transport->async_read(input, size, std::move(handler)); });
}

void AsyncConnection::async_read_some(boost::asio::streambuf& input, IoHandler handler) {
    guardedRead("async_read_some", "Exception while async_read",
                [&] { transport->async_read_some(input, std::move(handler)); });
}

void AsyncConnection::async_read_some(boost::asio::mutable_buffers_1 buffer, IoHandler handler) {
    guardedRead("async_read_some", "Exception while async_read",
                [&] { transport->async_read_some(buffer, std::move(handler)); });
}

void AsyncConnection::async_read_until(boost::asio::streambuf& input, MatchCondition condition, IoHandler handler) {
    guardedRead("async_read_until", "Exception while async_read_until",
                [&] { transport->async_read_until(input, std::move(condition), std::move(handler)); });
}

void AsyncConnection::async_read_until(boost::asio::streambuf& input, std::string delimiter, IoHandler handler) {
    guardedRead("async_read_until", "Exception while async_read_until",
                [&] { transport->async_read_until(input, std::move(delimiter), std::move(handler)); });
}

// Bypasses readGuard, so it can be issued while a read is outstanding.
void AsyncConnection::async_shutdownSend(IoHandler handler) { transport->async_shutdownSend(std::move(handler)); }

bool AsyncConnection::isReadPending() const { return readGuard.isPending(); }

void AsyncConnection::clearReadPending() { readGuard.clear(); }

// The bytes are copied and not consumed, so they stay in input for the caller.
std::string AsyncConnection::streambufToString(boost::asio::streambuf& input) const {
    const auto bytes = input.data();
    return std::string(boost::asio::buffers_begin(bytes), boost::asio::buffers_end(bytes));
}

// Writes

void AsyncConnection::write(SharedBuffer buffer, std::size_t size, std::size_t offset, IoHandler handler) {
    // The shared_ptr to the connection keeps it alive while the record waits in the queue.
    writeQueue.dispatch(shared_from_this(),
                        std::make_shared<utils::WriteBuffers>(std::move(buffer), size, offset, std::move(handler)));
}

void AsyncConnection::write(std::string data, std::size_t offset, IoHandler handler) {
    writeQueue.dispatch(shared_from_this(),
                        std::make_shared<utils::WriteBuffers>(std::move(data), offset, std::move(handler)));
}

void AsyncConnection::postWrite(SharedBuffer buffer, std::size_t size, std::size_t offset, IoHandler handler) {
    writeQueue.post(shared_from_this(),
                    std::make_shared<utils::WriteBuffers>(std::move(buffer), size, offset, std::move(handler)));
}

void AsyncConnection::postWrite(std::string data, std::size_t offset, IoHandler handler) {
    writeQueue.post(shared_from_this(),
                    std::make_shared<utils::WriteBuffers>(std::move(data), offset, std::move(handler)));
}

// The completion updates the queue before calling onWriteCompleted, which gives the hook its
// promise that the queue has already moved on. Capturing self keeps the connection alive while the
// write is in flight.
void AsyncConnection::sendRecord(const WriteQueue::Record& record) {
    transport->async_write(record, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->writeQueue.onWritten(ec, n);
        self->onWriteCompleted(ec);
    });
}

bool AsyncConnection::isWriting() const { return writeQueue.isWriting(); }

std::size_t AsyncConnection::queuedWriteBytes() const noexcept { return writeQueue.heldBytes(); }

void AsyncConnection::onWriteCompleted(const boost::system::error_code& /*ec*/) {}

// Errors

bool AsyncConnection::isGracefulCloseError(const boost::system::error_code& ec) const {
    // Once closed is set, every error counts as graceful, so failures of operations cut off by the
    // close log only at DEBUG.
    return isGracefulCloseCode(ec, true) || closed;
}

void AsyncConnection::printError(const boost::system::error_code& ec, const std::string& context) const {
    if (isGracefulCloseError(ec)) {
        LOG4CPLUS_DEBUG(logger(), getLogPrefix() << "Connection closed gracefully( " << context << " ).");
    } else {
        LOG4CPLUS_WARN(logger(), getLogPrefix() << context << " Error was: '" << ec.message() << "'");
    }
}

// Identity and address

std::string AsyncConnection::getLogPrefix() const { return authInfo ? authInfo->getLogPrefix() : std::string(); }

std::shared_ptr<authentication::AuthInfo> AsyncConnection::getAuthInfo() const { return authInfo; }

unsigned AsyncConnection::getConnectionId() const { return connectionId; }

const boost::posix_time::ptime& AsyncConnection::getCreationTime() const { return creationTime; }

boost::asio::io_context* AsyncConnection::getIOService() const { return ioService; }

bool AsyncConnection::isTransportConnected() const { return transport->isConnected(); }

// ConnectionInfo calls the returned function later. The cast is null for any transport that is not
// a SocketTransport, which is why every caller checks the type first.
ConnectionInfo::EndpointSource AsyncConnection::endpointSource() const {
    return [socketTransport = std::dynamic_pointer_cast<SocketTransport>(transport)] {
        const auto endpoint = socketTransport->socket().remote_endpoint();
        return std::make_pair(endpoint.address(), endpoint.port());
    };
}

// All three captures run under one lock of info, the same lock setRemoteIp takes, so the two
// cannot interleave.
void AsyncConnection::initEndpoint() {
    const auto lock = info.lock();
    initClientIP();
    initClientPort();
    initSockAddr_in();
}

// Transports that are not socket-based leave the address fields as they are.
void AsyncConnection::initClientIP() {
    if (std::dynamic_pointer_cast<SocketTransport>(transport)) {
        info.initClientIP(logger(), getLogPrefix(), endpointSource(), true);
    }
}

void AsyncConnection::initClientPort() {
    if (std::dynamic_pointer_cast<SocketTransport>(transport)) {
        info.initClientPort(logger(), getLogPrefix(), endpointSource());
    }
}

void AsyncConnection::initSockAddr_in() {
    if (std::dynamic_pointer_cast<SocketTransport>(transport)) {
        info.initSockAddr_in(logger(), getLogPrefix(), endpointSource());
    }
}

// The port becomes 0 because only an IP is supplied. ip is copied into storeRemoteIp because it is
// still needed to rebuild the socket address.
void AsyncConnection::setRemoteIp(std::string ip) {
    const auto lock = info.lock();
    storeRemoteIp(ip);
    info.storeRemotePort(0);
    updateSockAddr_in(ip);
}

void AsyncConnection::storeRemoteIp(std::string ip) { info.storeRemoteIp(std::move(ip)); }

void AsyncConnection::updateSockAddr_in(const std::string& ip) { info.updateSockAddr_in(logger(), getLogPrefix(), ip); }

std::string AsyncConnection::getRemoteIp() const { return info.getRemoteIp(); }

unsigned short AsyncConnection::getRemotePort() const { return info.getRemotePort(); }

bool AsyncConnection::getSockAddr(const sockaddr** out, int* outLength) const {
    return info.getSockAddr(out, outLength);
}

void AsyncConnection::setCountry(std::string country) { info.setCountry(std::move(country)); }

std::string AsyncConnection::getCountry() const { return info.getCountry(); }

}  // namespace quenmark::transport
