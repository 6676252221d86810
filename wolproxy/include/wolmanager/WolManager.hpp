#pragma once

#include <atomic>
#include <cstddef>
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
    /// Most packets queued on the broadcast client and not yet handed to the
    /// system; beyond them a request is refused, so a link slower than the
    /// requests cannot make the queue grow without end.
    static constexpr std::size_t kMaxQueuedPackets = 1024;

    /// What became of a packet.
    enum class SendResult {
        /// Queued on the broadcast client; sent later.
        Queued,
        /// Not built (a text in the wrong format) or no client to send it.
        Failed,
        /// Not queued: kMaxQueuedPackets wait already.
        QueueFull,
    };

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
    /// six ':'-separated parts that each read whole as a hex number from 0 to 255.
    static bool fillWOLPacket(const std::string& mac, const std::string& password, std::string& packet);
    /// Builds the packet and queues it on the client; Queued means queued, not sent.
    SendResult sendWOLPacket(const std::string& mac, const std::string& password);
    /// The request handler's entry point: sendWOLPacket.
    SendResult wakeOnLan(const std::string& mac, const std::string& password);
    /// Closes and releases the client; later sends fail.
    void shutdown();
    /// Replaces kMaxQueuedPackets (for tests).
    void setMaxQueuedPackets(std::size_t packets) noexcept { maxQueuedPackets = packets; }

private:
    boostutils::IOServicePool* pool;
    std::shared_ptr<transport::AsyncConnectionUdpBroadcastClient> client;
    std::recursive_mutex mutex;
    std::shared_ptr<authentication::AuthInfo> authInfo;
    // Shared with the completions of the packets, which may run after the manager has gone.
    const std::shared_ptr<std::atomic<std::size_t>> queuedPackets = std::make_shared<std::atomic<std::size_t>>(0);
    std::atomic<std::size_t> maxQueuedPackets{kMaxQueuedPackets};
};

}  // namespace quenmark::orvogateway
