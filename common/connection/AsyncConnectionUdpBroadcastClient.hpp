#pragma once

#include <atomic>

#include "common/connection/AsyncConnectionUdp.hpp"

namespace quenmark::transport {

/// A UDP connection whose socket is opened for IPv4 broadcast: every record
/// written leaves as one datagram to 255.255.255.255 and the port given at
/// opening. Open it with postOpenBroadcast; records posted afterwards run after
/// the opening.
class AsyncConnectionUdpBroadcastClient : public AsyncConnectionUdp {
public:
    /// Takes the next UDP connection number; not open.
    explicit AsyncConnectionUdpBroadcastClient(boost::asio::io_context& io);
    /// Uses id as the number (0: the next one); a given AuthInfo keeps its tag.
    AsyncConnectionUdpBroadcastClient(boost::asio::io_context& io, std::shared_ptr<authentication::AuthInfo> authInfo,
                                      int id);
    ~AsyncConnectionUdpBroadcastClient() override;

    /// As AsyncConnectionUdp::init.
    void init() override;
    /// Disconnects every slot of errorSignal and of connectedSignal.
    void disconnectErrorSlots() override;
    /// True while the broadcast socket is open.
    bool isTransportConnected() const override;

    /// Posts openBroadcast(port); a failure is logged and emitted on errorSignal.
    virtual void postOpenBroadcast(unsigned short port);
    /// Aims at 255.255.255.255:port, opens the socket and enables broadcast, then emits
    /// connectedSignal; throws boost::system::system_error naming the failed step. Run it on the
    /// connection's context.
    virtual void openBroadcast(unsigned short port);

protected:
    /// Marks the socket closed, then closes it.
    void close(std::string reason) override;

private:
    std::shared_ptr<AsyncConnectionUdpBroadcastClient> self();

    std::atomic<bool> isOpen{false};
};

}  // namespace quenmark::transport
