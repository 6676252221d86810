/*
 * Holds the proxy server's settings. The default constructor fills the standard values and stamps
 * the current time. The full constructor takes every setting but reads osVersion from the
 * AppContextOrvoWolProxy singleton, so that context must be usable when it runs.
 */
#include "wolproxy/include/data/ServerConfig.hpp"

#include <ctime>

#include "wolproxy/include/appcontext/AppContextOrvoWolProxy.hpp"

namespace quenmark::data::wolproxy {

// osVersion is left empty here; ServerConfigConverter::fromPropertyTree sets it afterwards with
// setOsVersion.
ServerConfig::ServerConfig()
    : port(kStandardPort),
      cipher(kStandardCipher),
      lastUpdated(std::time(nullptr)),
      httpUseReadLimits(true),
      maxHeaderSize(kStandardMaxHeaderSize),
      maxPayloadSize(kStandardMaxPayloadSize),
      enableTLSv1(false),
      enableTLSv1_1(true),
      enableTLSv1_2(true),
      enableTLSv1_3(true),
      wolPort(kStandardWolPort) {}

// osVersion is not a parameter; it is taken from AppContextOrvoWolProxy::instance() each time this
// constructor runs.
ServerConfig::ServerConfig(std::uint16_t port, std::string cipher, std::int64_t lastUpdated, bool httpUseReadLimits,
                           std::uint64_t maxHeaderSize, std::uint64_t maxPayloadSize, bool enableTLSv1,
                           bool enableTLSv1_1, bool enableTLSv1_2, bool enableTLSv1_3, std::uint16_t wolPort)
    : port(port),
      cipher(std::move(cipher)),
      lastUpdated(lastUpdated),
      osVersion(pelorvowebservices::AppContextOrvoWolProxy::instance().getWindowsVersion()),
      httpUseReadLimits(httpUseReadLimits),
      maxHeaderSize(maxHeaderSize),
      maxPayloadSize(maxPayloadSize),
      enableTLSv1(enableTLSv1),
      enableTLSv1_1(enableTLSv1_1),
      enableTLSv1_2(enableTLSv1_2),
      enableTLSv1_3(enableTLSv1_3),
      wolPort(wolPort) {}

ServerConfig::~ServerConfig() = default;

// osVersion does not take part in equality, so two configs whose settings match compare equal even
// if their OS versions differ.
bool ServerConfig::operator==(const ServerConfig& other) const {
    return port == other.port && cipher == other.cipher && lastUpdated == other.lastUpdated &&
           httpUseReadLimits == other.httpUseReadLimits && maxHeaderSize == other.maxHeaderSize &&
           maxPayloadSize == other.maxPayloadSize && enableTLSv1 == other.enableTLSv1 &&
           enableTLSv1_1 == other.enableTLSv1_1 && enableTLSv1_2 == other.enableTLSv1_2 &&
           enableTLSv1_3 == other.enableTLSv1_3;
}

}  // namespace quenmark::data::wolproxy
