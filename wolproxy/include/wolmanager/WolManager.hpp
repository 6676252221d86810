#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace quenmark::boostutils {
class IOServicePool;
}
namespace quenmark::authentication {
class AuthInfo;
}
namespace quenmark::transport {
class AsyncConnectionUdpBroadcastClient;
}

namespace quenmark::orvogateway {

/// Builds Wake-on-LAN magic packets and broadcasts them to 255.255.255.255 on
/// the configured UDP port through one broadcast client, which lives from
/// init to shutdown. Safe to call from any thread.
class WolManager : public std::enable_shared_from_this<WolManager> {
public:
    /// Size of a magic packet without a SecureOn password.
    static constexpr std::size_t kPacketSize = 102;
    /// Size of a magic packet with a SecureOn password.
    static constexpr std::size_t kPacketSizeWithPassword = 108;

    /// Uses pool (not owned) for the broadcast client's I/O context.
    explicit WolManager(boostutils::IOServicePool* pool);
    WolManager(const WolManager&) = delete;
    WolManager& operator=(const WolManager&) = delete;
    /// Releases the client without closing it.
    virtual ~WolManager();

    /// Creates the broadcast client and queues its opening on the configured port.
    bool init();
    /// Fills packet with the magic packet for mac ("XX:XX:XX:XX:XX:XX") and the
    /// optional SecureOn password in the same form; false when a text is not
    /// six ':'-separated bytes of one or two hex digits each.
    static bool fillWOLPacket(const std::string& mac, const std::string& password, std::string& packet);
    /// Builds the packet and queues it on the client; true means queued, not sent.
    bool sendWOLPacket(const std::string& mac, const std::string& password);
    /// The request handler's entry point: sendWOLPacket.
    bool wakeOnLan(const std::string& mac, const std::string& password);
    /// Closes and releases the client; later sends return false.
    void shutdown();

private:
    boostutils::IOServicePool* pool;
    std::shared_ptr<transport::AsyncConnectionUdpBroadcastClient> client;
    std::recursive_mutex mutex;
    std::shared_ptr<authentication::AuthInfo> authInfo;
};

}  // namespace quenmark::orvogateway
