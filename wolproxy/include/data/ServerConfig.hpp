#pragma once

#include <cstdint>
#include <string>

namespace quenmark::data::wolproxy {

/// The service's settings: HTTPS port, TLS cipher list and protocol switches,
/// HTTP read limits and the UDP port of the magic packets. Handed to the
/// application context as a whole and not changed afterwards.
class ServerConfig {
public:
    /// HTTPS port of the standard configuration.
    static constexpr std::uint16_t kStandardPort = 1444;
    /// Cipher list of the standard configuration.
    static constexpr const char* kStandardCipher = "ALL:+HIGH:!EXPORT:!LOW:!MEDIUM:@SECLEVEL=1";
    /// Largest HTTP header block of the standard configuration (48 KiB).
    static constexpr std::uint64_t kStandardMaxHeaderSize = 49152;
    /// Largest HTTP body of the standard configuration (20 MiB).
    static constexpr std::uint64_t kStandardMaxPayloadSize = 20971520;
    /// UDP port of the magic packets in the standard configuration.
    static constexpr std::uint16_t kStandardWolPort = 9;

    /// The standard values, last updated now, no OS version.
    ServerConfig();
    /// The given values; the OS version is the application context's product name.
    ServerConfig(std::uint16_t port, std::string cipher, std::int64_t lastUpdated, bool httpUseReadLimits,
                 std::uint64_t maxHeaderSize, std::uint64_t maxPayloadSize, bool enableTLSv1, bool enableTLSv1_1,
                 bool enableTLSv1_2, bool enableTLSv1_3, std::uint16_t wolPort);
    ServerConfig(const ServerConfig&) = default;
    ServerConfig& operator=(const ServerConfig&) = default;
    virtual ~ServerConfig();

    /// TCP port of the HTTPS server.
    std::uint16_t getPort() const noexcept { return port; }
    /// OpenSSL cipher list of every TLS connection.
    const std::string& getCipher() const noexcept { return cipher; }
    /// Seconds since 1970 (UTC) of the last change.
    std::int64_t getLastUpdated() const noexcept { return lastUpdated; }
    /// Product name of the operating system; never persisted.
    const std::string& getOsVersion() const noexcept { return osVersion; }
    /// Whether the HTTP connection enforces the two size limits.
    bool useHttpReadLimits() const noexcept { return httpUseReadLimits; }
    /// Largest HTTP header block in bytes.
    std::uint64_t getMaxHeaderSize() const noexcept { return maxHeaderSize; }
    /// Largest HTTP body in bytes.
    std::uint64_t getMaxPayloadSize() const noexcept { return maxPayloadSize; }
    /// TLS 1.0 allowed.
    bool isTLSv1Enabled() const noexcept { return enableTLSv1; }
    /// TLS 1.1 allowed.
    bool isTLSv1_1Enabled() const noexcept { return enableTLSv1_1; }
    /// TLS 1.2 allowed.
    bool isTLSv1_2Enabled() const noexcept { return enableTLSv1_2; }
    /// TLS 1.3 allowed.
    bool isTLSv1_3Enabled() const noexcept { return enableTLSv1_3; }
    /// UDP destination port of the magic packets.
    std::uint16_t getWolPort() const noexcept { return wolPort; }

    /// Sets the HTTPS port.
    void setPort(std::uint16_t value) noexcept { port = value; }
    /// Sets the cipher list.
    void setCipher(std::string value) { cipher = std::move(value); }
    /// Sets the time of the last change.
    void setLastUpdated(std::int64_t value) noexcept { lastUpdated = value; }
    /// Switches the HTTP read limits.
    void setUseHttpReadLimits(bool value) noexcept { httpUseReadLimits = value; }
    /// Sets the largest header block.
    void setMaxHeaderSize(std::uint64_t value) noexcept { maxHeaderSize = value; }
    /// Sets the largest body.
    void setMaxPayloadSize(std::uint64_t value) noexcept { maxPayloadSize = value; }
    /// Switches TLS 1.0.
    void setEnableTLSv1(bool value) noexcept { enableTLSv1 = value; }
    /// Switches TLS 1.1.
    void setEnableTLSv1_1(bool value) noexcept { enableTLSv1_1 = value; }
    /// Switches TLS 1.2.
    void setEnableTLSv1_2(bool value) noexcept { enableTLSv1_2 = value; }
    /// Switches TLS 1.3.
    void setEnableTLSv1_3(bool value) noexcept { enableTLSv1_3 = value; }
    /// Sets the UDP port of the magic packets.
    void setWolPort(std::uint16_t value) noexcept { wolPort = value; }
    /// Sets the product name of the operating system.
    void setOsVersion(std::string value) { osVersion = std::move(value); }

    /// Equal in every setting but osVersion and wolPort.
    bool operator==(const ServerConfig& other) const;
    /// Negation of operator==.
    bool operator!=(const ServerConfig& other) const { return !(*this == other); }

private:
    std::uint16_t port;
    std::string cipher;
    std::int64_t lastUpdated;
    std::string osVersion;
    bool httpUseReadLimits;
    std::uint64_t maxHeaderSize;
    std::uint64_t maxPayloadSize;
    bool enableTLSv1;
    bool enableTLSv1_1;
    bool enableTLSv1_2;
    bool enableTLSv1_3;
    std::uint16_t wolPort;
};

}  // namespace quenmark::data::wolproxy
