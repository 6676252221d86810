/*
 * Holds what is known of a connection's peer (address text, port, a socket address block, country
 * and close reason) under one recursive mutex, so methods can call each other while holding it.
 * initEndpoint runs three capture steps, and each one calls source for the address and port.
 * warnOnThrow turns a throw into a WARN line, so one failed step leaves only its own field unset.
 * The socket address block is replaced by retireSockAddr followed by storeSockAddr; old blocks go
 * to retiredSockAddrs rather than being freed, so a pointer given out by getSockAddr keeps
 * pointing at live memory.
 */
#include "common/connection/ConnectionInfo.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <cstring>
#include <new>

namespace quenmark::transport {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The WARN lines of an endpoint step that threw.
struct WarnTexts {
    const char* caught;   // followed by what(), between quote and quote
    const char* unknown;  // for an exception that is not a std::exception
    // Empty by default; initClientIP can pass a single quote so that what() appears quoted.
    const char* quote = "";
};

// Runs one step of capturing the peer's address. What it throws becomes a WARN
// line, and the connection goes on without that part of the address.
template <typename Step>
void warnOnThrow(const log4cplus::Logger& logger, const std::string& prefix, const WarnTexts& texts, const Step& step) {
    // Both std::exception and anything else are caught, so nothing a step throws leaves this
    // function.
    try {
        step();
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(logger, prefix << texts.caught << texts.quote << e.what() << texts.quote);
    } catch (...) {
        LOG4CPLUS_WARN(logger, prefix << texts.unknown);
    }
}

}  // namespace

// Hands the caller the same mutex to keep several calls consistent; being recursive, those calls
// can lock it again.
std::unique_lock<std::recursive_mutex> ConnectionInfo::lock() const { return std::unique_lock(mutex); }

void ConnectionInfo::initEndpoint(const log4cplus::Logger& logger, const std::string& prefix,
                                  const EndpointSource& source, bool quoteIpError) {
    // Each step calls source anew, so source runs three times; the recursive mutex lets the steps
    // lock again.
    const Lock guard(mutex);
    initClientIP(logger, prefix, source, quoteIpError);
    initClientPort(logger, prefix, source);
    initSockAddr_in(logger, prefix, source);
}

void ConnectionInfo::initClientIP(const log4cplus::Logger& logger, const std::string& prefix,
                                  const EndpointSource& source, bool quoteIpError) {
    const Lock guard(mutex);
    warnOnThrow(
        logger, prefix,
        {" Exception while getting remote ip caught. Therefore no client ip will be visible. Error was: ",
         "Exception while getting remote ip caught. Therefore no client ip will be visible.", quoteIpError ? "'" : ""},
        [&] { remoteIp = source().first.to_string(); });
}

void ConnectionInfo::initClientPort(const log4cplus::Logger& logger, const std::string& prefix,
                                    const EndpointSource& source) {
    // Only the port half of source's pair is kept; a throw leaves the earlier port in place.
    warnOnThrow(logger, prefix,
                {" Exception while getting remote port caught. Therefore no client ip will be visible. Error was: ",
                 "Exception while getting remote port caught. Therefore no client ip will be visible."},
                [&] { remotePort = source().second; });
}

void ConnectionInfo::initSockAddr_in(const log4cplus::Logger& logger, const std::string& prefix,
                                     const EndpointSource& source) {
    const Lock guard(mutex);
    // The old block is retired before the step, so a failed capture leaves no block rather than a
    // stale one.
    retireSockAddr();
    warnOnThrow(logger, prefix,
                {" Exception in getSockAddr_in caught. Therefore no network source information will be available in "
                 "windows security logs! Exception was: ",
                 "Unknown exception in getSockAddr_in caught. Therefore no network source information will be "
                 "available in windows security logs!"},
                [&] {
                    // Called once here so the address and port come from the same call.
                    const auto [address, port] = source();
                    // storeSockAddr returns false only when allocating the block fails.
                    if (!storeSockAddr(address, port)) {
                        LOG4CPLUS_ERROR(logger, prefix << " calloc failed!");
                    }
                });
}

void ConnectionInfo::updateSockAddr_in(const log4cplus::Logger& logger, const std::string& prefix,
                                       const std::string& ip) {
    const Lock guard(mutex);
    // Retired first, so an unparsable ip leaves no block.
    retireSockAddr();
    warnOnThrow(logger, prefix,
                {" Exception in updateSockAddr_in caught. Therefore no network source information will be available "
                 "in windows security logs! Exception was: ",
                 "Unknown exception in updateSockAddr_in caught. Therefore no network source information will be "
                 "available in windows security logs!"},
                [&] {
                    boost::system::error_code ec;
                    const auto address = boost::asio::ip::make_address(ip, ec);
                    if (ec) {
                        LOG4CPLUS_ERROR(logger,
                                        prefix << "boost::asio::ip::address::from_string failed with error message: "
                                               << ec.message() << " for ip '" << ip << "'");
                        return;
                    }
                    // Port 0, as this path knows only the address text.
                    if (!storeSockAddr(address, 0)) {
                        LOG4CPLUS_ERROR(logger, prefix << " calloc failed!");
                    }
                });
}

// There is no block until a new one has been stored.
void ConnectionInfo::retireSockAddr() {
    // hasSockAddr becomes true again only in storeSockAddr, after a new block has been fully
    // written.
    hasSockAddr = false;
    if (sockAddr) {
        // Moved, not freed: a pointer from an earlier getSockAddr stays valid for the object's
        // life.
        retiredSockAddrs.push_back(std::move(sockAddr));
    }
}

bool ConnectionInfo::storeSockAddr(const boost::asio::ip::address& address, unsigned short port) {
    std::unique_ptr<SockAddrBlock> block;
    try {
        // bad_alloc is turned into false and the caller logs it.
        block = std::make_unique<SockAddrBlock>();  // value-initialised: all zero
    } catch (const std::bad_alloc&) {
        return false;
    }
    const bool mapped = address.is_v6() && address.to_v6().is_v4_mapped();
    if (address.is_v4() || mapped) {
        const auto v4 =
            mapped ? boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()) : address.to_v4();
        block->v4.sin_family = AF_INET;
        // htons puts the port in network byte order, e.g. 443 is stored as bytes 0x01 0xBB.
        block->v4.sin_port = htons(port);
        const auto bytes = v4.to_bytes();
        std::memcpy(&block->v4.sin_addr, bytes.data(), bytes.size());
        // Records which union member is filled; getSockAddr derives the reported length from it.
        sockAddrIsV4 = true;
    } else {
        block->v6.sin6_family = AF_INET6;
        block->v6.sin6_port = htons(port);
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(&block->v6.sin6_addr, bytes.data(), bytes.size());
        sockAddrIsV4 = false;
    }
    // The new block is installed only after it is fully written.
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
    // Null output pointers or a missing block give false and leave the outputs untouched.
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
