#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace log4cplus {
class Logger;
}

namespace quenmark::transport {

/// What a connection knows about its peer and its end: the remote address as
/// text, port and socket-address block, a free-text country, and the close
/// reason. Safe to use from any thread; a block handed out by getSockAddr
/// stays valid for the object's lifetime, also after it has been replaced.
class ConnectionInfo {
public:
    /// Reads the connected peer's address and port; throws when there is none.
    using EndpointSource = std::function<std::pair<boost::asio::ip::address, unsigned short>()>;

    ConnectionInfo() = default;
    ConnectionInfo(const ConnectionInfo&) = delete;
    ConnectionInfo& operator=(const ConnectionInfo&) = delete;

    /// Holds the lock across several calls (it is recursive).
    std::unique_lock<std::recursive_mutex> lock() const;

    /// Captures text, port and block from source, logging what fails; quoteIpError puts
    /// the remote ip failure text in quotes.
    void initEndpoint(const log4cplus::Logger& logger, const std::string& prefix, const EndpointSource& source,
                      bool quoteIpError);
    /// The peer's address as text, or a WARN line when it cannot be read.
    void initClientIP(const log4cplus::Logger& logger, const std::string& prefix, const EndpointSource& source,
                      bool quoteIpError);
    /// The peer's port, or a WARN line when it cannot be read.
    void initClientPort(const log4cplus::Logger& logger, const std::string& prefix, const EndpointSource& source);
    /// Retires the block and builds one for the peer, or a WARN line and none.
    void initSockAddr_in(const log4cplus::Logger& logger, const std::string& prefix, const EndpointSource& source);
    /// Retires the block and builds one from ip with port 0; an ERROR line when ip does not parse.
    void updateSockAddr_in(const log4cplus::Logger& logger, const std::string& prefix, const std::string& ip);

    /// Replaces the address text.
    void storeRemoteIp(std::string ip);
    /// The address text.
    std::string getRemoteIp() const;
    /// Replaces the port.
    void storeRemotePort(unsigned short port) noexcept { remotePort = port; }
    /// The port, host byte order.
    unsigned short getRemotePort() const noexcept { return remotePort; }
    /// The block and its length (16 for IPv4, 28 for IPv6); false when there is none or a pointer is null.
    bool getSockAddr(const sockaddr** out, int* outLength) const;
    /// Replaces the country.
    void setCountry(std::string text);
    /// The country.
    std::string getCountry() const;
    /// Replaces the close reason.
    void storeCloseReason(std::string reason);
    /// The close reason.
    std::string getCloseReason() const;

private:
    union SockAddrBlock {
        sockaddr any;
        sockaddr_in v4;
        sockaddr_in6 v6;
    };

    void retireSockAddr();
    bool storeSockAddr(const boost::asio::ip::address& address, unsigned short port);

    mutable std::recursive_mutex mutex;
    std::string closeReason;
    std::string country;
    std::unique_ptr<SockAddrBlock> sockAddr;
    bool sockAddrIsV4 = true;
    bool hasSockAddr = false;
    std::list<std::unique_ptr<SockAddrBlock>> retiredSockAddrs;
    std::string remoteIp;
    std::atomic<unsigned short> remotePort{0};
};

}  // namespace quenmark::transport
