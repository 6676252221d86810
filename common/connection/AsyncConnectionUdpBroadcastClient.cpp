/*
 * Opens the inherited UDP socket for IPv4 broadcast on the connection's io_context and tracks
 * whether it is open. postOpenBroadcast posts openBroadcast, which sets the remote endpoint to the
 * broadcast address and the given port, opens the socket and enables broadcast, and only then sets
 * isOpen and emits connectedSignal. An exception from any of these steps is logged and emitted on
 * errorSignal, which the base init wires to a close. close clears isOpen before the base close
 * runs, so isTransportConnected reports false from then on.
 */
#include "common/connection/AsyncConnectionUdpBroadcastClient.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <boost/asio/post.hpp>

namespace quenmark::transport {

namespace {

// A function-local static, so the logger is looked up once, on first use, and is shared by every
// instance.
log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("UdpBC");
    return instance;
}

}  // namespace

AsyncConnectionUdpBroadcastClient::AsyncConnectionUdpBroadcastClient(boost::asio::io_context& io)
    : AsyncConnectionUdp(io) {}

AsyncConnectionUdpBroadcastClient::AsyncConnectionUdpBroadcastClient(boost::asio::io_context& io,
                                                                     std::shared_ptr<authentication::AuthInfo> authInfo,
                                                                     int id)
    : AsyncConnectionUdp(io, std::move(authInfo), id) {}

AsyncConnectionUdpBroadcastClient::~AsyncConnectionUdpBroadcastClient() {
    // Called by qualified name, which is the version a destructor reaches in any case; it drops
    // connectedSignal slots as well as errorSignal ones.
    AsyncConnectionUdpBroadcastClient::disconnectErrorSlots();
}

void AsyncConnectionUdpBroadcastClient::init() { AsyncConnectionUdp::init(); }

void AsyncConnectionUdpBroadcastClient::disconnectErrorSlots() {
    AsyncConnectionUdp::disconnectErrorSlots();
    connectedSignal.disconnect_all_slots();
}

bool AsyncConnectionUdpBroadcastClient::isTransportConnected() const { return isOpen; }

void AsyncConnectionUdpBroadcastClient::close(std::string reason) {
    // Cleared first, so isTransportConnected reports false from the start of the close on.
    isOpen = false;
    AsyncConnectionUdp::close(std::move(reason));
}

void AsyncConnectionUdpBroadcastClient::postOpenBroadcast(unsigned short port) {
    // The captured shared_ptr keeps the object alive until the posted lambda has run; port is
    // captured by value.
    boost::asio::post(*getIOService(), [owner = self(), port] {
        try {
            owner->openBroadcast(port);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), owner->getLogPrefix() << "Opening the broadcast socket failed: " << e.what());
            // The exception text becomes the error reason, emitted on the context thread.
            owner->errorSignal(e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger(), owner->getLogPrefix() << "Opening the broadcast socket failed.");
            owner->errorSignal("unknown exception");
        }
    });
}

void AsyncConnectionUdpBroadcastClient::openBroadcast(unsigned short port) {
    // The endpoint must be set before open, since open takes its protocol (IPv4) from it.
    setRemoteEndpoint({boost::asio::ip::address_v4::broadcast(), port});
    socket().open(getRemoteEndpoint().protocol());
    socket().set_option(boost::asio::socket_base::broadcast(true));
    // Set only after every step above has succeeded; a throw leaves it false.
    isOpen = true;
    connectedSignal();
}

std::shared_ptr<AsyncConnectionUdpBroadcastClient> AsyncConnectionUdpBroadcastClient::self() {
    // shared_from_this needs an existing owning shared_ptr to this object; without one it throws
    // std::bad_weak_ptr.
    return std::static_pointer_cast<AsyncConnectionUdpBroadcastClient>(shared_from_this());
}

}  // namespace quenmark::transport
