#include "common/connection/ConnectionInfo.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <cstring>
#include <new>

namespace quenmark::transport {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

}  // namespace

std::unique_lock<std::recursive_mutex> ConnectionInfo::lock() const { return std::unique_lock(mutex); }

void ConnectionInfo::initEndpoint(const log4cplus::Logger& logger, const std::string& prefix,
                                  const EndpointSource& source, bool quoteIpError) {
    const Lock guard(mutex);
    initClientIP(logger, prefix, source, quoteIpError);
    initClientPort(logger, prefix, source);
    initSockAddr_in(logger, prefix, source);
}

void ConnectionInfo::initClientIP(const log4cplus::Logger& logger, const std::string& prefix,
                                  const EndpointSource& source, bool quoteIpError) {
    const Lock guard(mutex);
    try {
        remoteIp = source().first.to_string();
    } catch (const std::exception& e) {
        const std::string quote = quoteIpError ? "'" : "";
        LOG4CPLUS_WARN(logger, prefix << " Exception while getting remote ip caught. Therefore no client ip will be "
                                         "visible. Error was: "
                                      << quote << e.what() << quote);
    } catch (...) {
        LOG4CPLUS_WARN(logger,
                       prefix << "Exception while getting remote ip caught. Therefore no client ip will be visible.");
    }
}

void ConnectionInfo::initClientPort(const log4cplus::Logger& logger, const std::string& prefix,
                                    const EndpointSource& source) {
    try {
        remotePort = source().second;
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(logger, prefix << " Exception while getting remote port caught. Therefore no client ip will "
                                         "be visible. Error was: "
                                      << e.what());
    } catch (...) {
        LOG4CPLUS_WARN(logger,
                       prefix << "Exception while getting remote port caught. Therefore no client ip will be visible.");
    }
}

void ConnectionInfo::initSockAddr_in(const log4cplus::Logger& logger, const std::string& prefix,
                                     const EndpointSource& source) {
    const Lock guard(mutex);
    retireSockAddr();
    try {
        const auto [address, port] = source();
        if (!storeSockAddr(address, port)) {
            LOG4CPLUS_ERROR(logger, prefix << " calloc failed!");
        }
    } catch (const std::exception& e) {
        hasSockAddr = false;
        LOG4CPLUS_WARN(logger, prefix << " Exception in getSockAddr_in caught. Therefore no network source "
                                         "information will be available in windows security logs! Exception was: "
                                      << e.what());
    } catch (...) {
        hasSockAddr = false;
        LOG4CPLUS_WARN(logger, prefix << "Unknown exception in getSockAddr_in caught. Therefore no network source "
                                         "information will be available in windows security logs!");
    }
}

void ConnectionInfo::updateSockAddr_in(const log4cplus::Logger& logger, const std::string& prefix,
                                       const std::string& ip) {
    const Lock guard(mutex);
    retireSockAddr();
    try {
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(ip, ec);
        if (ec) {
            hasSockAddr = false;
            LOG4CPLUS_ERROR(logger, prefix << "boost::asio::ip::address::from_string failed with error message: "
                                           << ec.message() << " for ip '" << ip << "'");
            return;
        }
        if (!storeSockAddr(address, 0)) {
            LOG4CPLUS_ERROR(logger, prefix << " calloc failed!");
        }
    } catch (const std::exception& e) {
        hasSockAddr = false;
        LOG4CPLUS_WARN(logger, prefix << " Exception in updateSockAddr_in caught. Therefore no network source "
                                         "information will be available in windows security logs! Exception was: "
                                      << e.what());
    } catch (...) {
        hasSockAddr = false;
        LOG4CPLUS_WARN(logger, prefix << "Unknown exception in updateSockAddr_in caught. Therefore no network source "
                                         "information will be available in windows security logs!");
    }
}

void ConnectionInfo::retireSockAddr() {
    if (sockAddr) {
        retiredSockAddrs.push_back(std::move(sockAddr));
    }
}

bool ConnectionInfo::storeSockAddr(const boost::asio::ip::address& address, unsigned short port) {
    std::unique_ptr<SockAddrBlock> block;
    try {
        block = std::make_unique<SockAddrBlock>();  // value-initialised: all zero
    } catch (const std::bad_alloc&) {
        hasSockAddr = false;
        return false;
    }
    const bool mapped = address.is_v6() && address.to_v6().is_v4_mapped();
    if (address.is_v4() || mapped) {
        const auto v4 =
            mapped ? boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()) : address.to_v4();
        block->v4.sin_family = AF_INET;
        block->v4.sin_port = htons(port);
        const auto bytes = v4.to_bytes();
        std::memcpy(&block->v4.sin_addr, bytes.data(), bytes.size());
        sockAddrIsV4 = true;
    } else {
        block->v6.sin6_family = AF_INET6;
        block->v6.sin6_port = htons(port);
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(&block->v6.sin6_addr, bytes.data(), bytes.size());
        sockAddrIsV4 = false;
    }
    sockAddr = std::move(block);
    hasSockAddr = true;
    return true;
}

void ConnectionInfo::storeRemoteIp(std::string ip) {
    const Lock guard(mutex);
    remoteIp = std::move(ip);
}

std::string ConnectionInfo::getRemoteIp() const {
    const Lock guard(mutex);
    return remoteIp;
}

bool ConnectionInfo::getSockAddr(const sockaddr** out, int* outLength) const {
    const Lock guard(mutex);
    if (out == nullptr || outLength == nullptr || !hasSockAddr || !sockAddr) {
        return false;
    }
    *outLength = sockAddrIsV4 ? static_cast<int>(sizeof(sockaddr_in)) : static_cast<int>(sizeof(sockaddr_in6));
    *out = &sockAddr->any;
    return true;
}

void ConnectionInfo::setCountry(std::string text) {
    const Lock guard(mutex);
    country = std::move(text);
}

std::string ConnectionInfo::getCountry() const {
    const Lock guard(mutex);
    return country;
}

void ConnectionInfo::storeCloseReason(std::string reason) {
    const Lock guard(mutex);
    closeReason = std::move(reason);
}

std::string ConnectionInfo::getCloseReason() const {
    const Lock guard(mutex);
    return closeReason;
}

}  // namespace quenmark::transport
