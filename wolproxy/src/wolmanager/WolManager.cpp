#include "wolproxy/include/wolmanager/WolManager.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <array>
#include <boost/algorithm/string/split.hpp>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/boost/IOServicePool.hpp"
#include "common/connection/AsyncConnectionUdpBroadcastClient.hpp"
#include "common/connection/AuthInfo.hpp"
#include "common/platform/ControlCharacters.hpp"
#include "wolproxy/include/appcontext/AppContextOrvoWolProxy.hpp"

namespace quenmark::orvogateway {

namespace {

constexpr std::size_t kAddressBytes = 6;
constexpr std::size_t kMacRepetitions = 16;
constexpr const char* kCloseReason = "Shutdown of server.";
// "XX:XX:XX:XX:XX:XX"
constexpr std::size_t kMacTextLength = 17;

log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("wolManager");
    return instance;
}

// One part of the text, read like strtol with base 16 (leading white space,
// a sign and a 0x prefix allowed). It counts only when the conversion takes
// all of it and gives 0 to 255: a part that reads only in part ("gg", "F F",
// "1ff", "-1", "0x", "") would wake another machine, or none.
std::optional<unsigned char> parseByte(const std::string& part) {
    const char* const begin = part.c_str();
    char* stop = nullptr;
    const long value = std::strtol(begin, &stop, 16);
    if (stop == begin || stop != begin + part.size() || value < 0 || value > 0xff) {
        return std::nullopt;
    }
    return static_cast<unsigned char>(value);
}

// "XX:XX:XX:XX:XX:XX" as six bytes; every ':' separates, so empty parts count.
std::optional<std::array<unsigned char, kAddressBytes>> parseAddress(const std::string& text) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, text, [](char c) { return c == ':'; });
    if (parts.size() != kAddressBytes) {
        return std::nullopt;
    }
    std::array<unsigned char, kAddressBytes> bytes{};
    for (std::size_t i = 0; i < kAddressBytes; ++i) {
        const auto byte = parseByte(parts[i]);
        if (!byte) {
            return std::nullopt;
        }
        bytes[i] = *byte;
    }
    return bytes;
}

// The MAC text as a log line quotes it: at most a MAC's length, and only up
// to the first character that no way of writing a MAC uses. A route with one
// path segment too many decodes the password into the MAC text, always
// behind a byte (from the "/" or a "=") that is none of these characters.
std::string quotedMac(const std::string& mac) {
    const auto end = std::find_if(mac.begin(), mac.end(), [](char c) {
        const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        return !alphanumeric && c != ':' && c != '-' && c != '.';
    });
    const auto length = std::min(static_cast<std::size_t>(end - mac.begin()), kMacTextLength);
    return platform::escapeClientText(mac, length);
}

}  // namespace

WolManager::WolManager(boostutils::IOServicePool* pool)
    : pool(pool), authInfo(std::make_shared<authentication::AuthInfo>()) {}

WolManager::~WolManager() = default;

bool WolManager::init() {
    const auto config = pelorvowebservices::AppContextOrvoWolProxy::instance().getServerConfig();
    const std::uint16_t wolPort = config ? config->getWolPort() : data::wolproxy::ServerConfig::kStandardWolPort;
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    client = std::make_shared<transport::AsyncConnectionUdpBroadcastClient>(pool->getIOService());
    // Datagrams queued later run after the opening: both are posted to the client's context.
    client->postOpenBroadcast(wolPort);
    return true;
}

bool WolManager::fillWOLPacket(const std::string& mac, const std::string& password, std::string& packet) {
    packet.resize(password.empty() ? kPacketSize : kPacketSizeWithPassword);
    const auto macBytes = parseAddress(mac);
    if (!macBytes) {
        LOG4CPLUS_WARN(logger(),
                       "Cannot send WOL Packet, MAC address in wrong format! Format should be: "
                       "'XX:XX:XX:XX:XX:XX' but found '"
                           << quotedMac(mac) << "' ...");
        return false;
    }
    std::fill_n(packet.begin(), kAddressBytes, static_cast<char>(0xff));
    for (std::size_t k = 0; k < kMacRepetitions; ++k) {
        std::copy(macBytes->begin(), macBytes->end(), packet.begin() + kAddressBytes * (k + 1));
    }
    if (password.empty()) {
        return true;
    }
    const auto passwordBytes = parseAddress(password);
    if (!passwordBytes) {
        // Quotes the MAC on purpose: the password never appears in a log.
        LOG4CPLUS_WARN(logger(),
                       "Cannot send WOL Packet, SecureOn password address in wrong format! Format should "
                       "be: 'XX:XX:XX:XX:XX:XX' but found '"
                           << quotedMac(mac) << "' ...");
        return false;
    }
    std::copy(passwordBytes->begin(), passwordBytes->end(), packet.begin() + kPacketSize);
    return true;
}

WolManager::SendResult WolManager::sendWOLPacket(const std::string& mac, const std::string& password) {
    std::string packet;
    if (!fillWOLPacket(mac, password, packet)) {
        LOG4CPLUS_WARN(logger(), "Magic packet creation failed!");
        return SendResult::Failed;
    }
    LOG4CPLUS_INFO(logger(), "Sending WOL packet for mac '" << quotedMac(mac) << "'.");
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!client) {
        LOG4CPLUS_WARN(logger(),
                       "No broadcast client available, WOL packet for mac '" << quotedMac(mac) << "' was not sent!");
        return SendResult::Failed;
    }
    // Only senders count up, and they hold the mutex; a completion may count down at any time.
    const std::size_t limit = maxQueuedPackets;
    if (*queuedPackets >= limit) {
        LOG4CPLUS_WARN(logger(), "The magic packet queue is full ("
                                     << limit << " packets wait to be sent), WOL packet for mac '" << quotedMac(mac)
                                     << "' was not sent!");
        return SendResult::QueueFull;
    }
    ++*queuedPackets;
    // Every queued record completes once: sent, failed, or aborted by the close.
    client->postWrite(std::move(packet), 0,
                      [queued = queuedPackets](const boost::system::error_code&, std::size_t) { --*queued; });
    return SendResult::Queued;
}

WolManager::SendResult WolManager::wakeOnLan(const std::string& mac, const std::string& password) {
    return sendWOLPacket(mac, password);
}

void WolManager::shutdown() {
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    if (client) {
        client->postClose(kCloseReason);
        client.reset();
    }
}

}  // namespace quenmark::orvogateway
