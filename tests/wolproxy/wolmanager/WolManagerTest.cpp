#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>

#include "common/boost/IOServicePool.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/NetworkNamespace.hpp"
#include "tests/support/RunningPool.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestWait.hpp"
#include "wolproxy/include/appcontext/AppContextOrvoWolProxy.hpp"
#include "wolproxy/include/wolmanager/WolManager.hpp"

namespace quenmark::orvogateway {
namespace {

using Bytes = std::array<unsigned char, 6>;

std::string expectedPacket(const Bytes& mac, const std::optional<Bytes>& password) {
    std::string packet(6, static_cast<char>(0xff));
    for (int k = 0; k < 16; ++k) {
        packet.append(mac.begin(), mac.end());
    }
    if (password) {
        packet.append(password->begin(), password->end());
    }
    return packet;
}

TEST(WolManagerTest, BuildsMagicPacketsFromSixPartTexts) {
    const struct {
        const char* name;
        const char* mac;
        const char* password;
        Bytes macBytes;
        std::optional<Bytes> passwordBytes;
    } rows[] = {
        {"plain MAC", "AA:BB:CC:DD:EE:FF", "", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, std::nullopt},
        {"lower case", "aa:bb:cc:dd:ee:0f", "", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f}, std::nullopt},
        {"with password",
         "AA:BB:CC:DD:EE:FF",
         "01:23:45:67:89:AB",
         {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
         Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab}},
        {"single digits", "1:2:3:4:5:6", "", {1, 2, 3, 4, 5, 6}, std::nullopt},
        {"mixed case and widths",
         "0:Fe:a:0B:cD:00",
         "f:E:0:9:dD:Aa",
         {0x00, 0xfe, 0x0a, 0x0b, 0xcd, 0x00},
         Bytes{0x0f, 0x0e, 0x00, 0x09, 0xdd, 0xaa}},
        {"leading zeros", "000A:0bb:00:0:1:ff", "", {0x0a, 0xbb, 0x00, 0x00, 0x01, 0xff}, std::nullopt},
    };
    for (const auto& row : rows) {
        std::string packet = "previous content";
        ASSERT_TRUE(WolManager::fillWOLPacket(row.mac, row.password, packet)) << row.name;
        EXPECT_EQ(packet, expectedPacket(row.macBytes, row.passwordBytes)) << row.name;
        EXPECT_EQ(packet.size(), row.passwordBytes ? 108u : 102u) << row.name;
    }
}

class WolManagerLogTest : public test::LogCaptureFixture {};

// A part is read only when it is hex digits throughout and fits a byte; the
// rejections of single parts, and what the handler answers, are tabled in the
// end-to-end test of the HTTPS server.
TEST_F(WolManagerLogTest, RejectsTextsThatAreNotSixHexBytes) {
    const struct {
        const char* name;
        const char* mac;
        const char* password;
        const char* warning;
        const char* quoted;
    } rows[] = {
        {"dashes", "aa-bb-cc-dd-ee-ff", "", "MAC address in wrong format", "aa-bb-cc-dd-ee-ff"},
        {"seven parts", "AA:BB:CC:DD:EE:FF:", "", "MAC address in wrong format",
         "AA:BB:CC:DD:EE:FF\xE2\x80\xA6 (18 bytes)"},
        {"five parts", "AA:BB:CC:DD:EE", "", "MAC address in wrong format", "AA:BB:CC:DD:EE"},
        {"empty", "", "", "MAC address in wrong format", ""},
        {"part beyond hex", "aa:bb:cc:dd:ee:gg", "", "MAC address in wrong format", "aa:bb:cc:dd:ee:gg"},
        {"part beyond a byte", "a:bb:cc:dd:1ff:ee", "", "MAC address in wrong format", "a:bb:cc:dd:1ff:ee"},
        {"empty part", "AA::BB:CC:DD:EE", "", "MAC address in wrong format", "AA::BB:CC:DD:EE"},
        {"password part beyond hex", "AA:BB:CC:DD:EE:FF", "0Z:11:22:33:44:55", "SecureOn password address",
         "AA:BB:CC:DD:EE:FF"},
        {"password with five parts", "AA:BB:CC:DD:EE:FF", "11:22:33:44:55", "SecureOn password address",
         "AA:BB:CC:DD:EE:FF"},
        {"password with seven parts", "AA:BB:CC:DD:EE:FF", "11:22:33:44:55:66:77", "SecureOn password address",
         "AA:BB:CC:DD:EE:FF"},
    };
    for (const auto& row : rows) {
        logs.clear();
        std::string packet;
        EXPECT_FALSE(WolManager::fillWOLPacket(row.mac, row.password, packet)) << row.name;
        const auto warnings = logs.matching(row.warning);
        ASSERT_EQ(warnings.size(), 1u) << row.name << "\n" << logs.dump();
        EXPECT_EQ(warnings[0].level, log4cplus::WARN_LOG_LEVEL);
        EXPECT_EQ(warnings[0].logger, "wolManager");
        EXPECT_NE(warnings[0].message.find("Format should be: 'XX:XX:XX:XX:XX:XX' but found '" +
                                           std::string(row.quoted) + "' ..."),
                  std::string::npos)
            << warnings[0].message;
    }
}

// The SecureOn password is a secret: no log line may carry it, whether it is
// rejected or used.
TEST_F(WolManagerLogTest, PasswordNeverReachesTheLog) {
    boostutils::IOServicePool pool(1);
    WolManager manager(&pool);
    EXPECT_FALSE(manager.sendWOLPacket("AA:BB:CC:DD:EE:FF", "5e:c2:e7:0f:a1"));
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, "Magic packet creation failed!"), 1u) << logs.dump();
    EXPECT_FALSE(manager.sendWOLPacket("AA:BB:CC:DD:EE:FF", "5e:c2:e7:0f:a1:b2"));
    EXPECT_EQ(logs.count(log4cplus::INFO_LOG_LEVEL, "Sending WOL packet for mac 'AA:BB:CC:DD:EE:FF'."), 1u)
        << logs.dump();
    for (const auto& event : logs.events()) {
        EXPECT_EQ(event.message.find("5e:c2"), std::string::npos) << event.message;
        EXPECT_EQ(event.message.find("5E:C2"), std::string::npos) << event.message;
    }
}

// The MAC text comes from a client: a log line quotes no more than a MAC's
// length of it, stops before anything no MAC is written with (the byte that a
// route with one segment too many puts between MAC and password), and
// escapes it.
TEST_F(WolManagerLogTest, MacTextIsQuotedOnlyAsFarAsAMacGoes) {
    boostutils::IOServicePool pool(1);
    WolManager manager(&pool);
    const std::string ellipsis = "\xE2\x80\xA6";
    const struct {
        const char* name;
        std::string mac;
        std::string quoted;
    } rows[] = {
        {"forged log line", "AA\n2024.01.01 00:00:00.000 appcontext FATAL - forged",
         "found 'AA" + ellipsis + " (52 bytes)' ..."},
        {"control characters behind", "AA:BB:CC:DD:EE:FF\r\x1b[2K\\",
         "found 'AA:BB:CC:DD:EE:FF" + ellipsis + " (23 bytes)' ..."},
        {"accepted, longer than a MAC", "AA:BB:CC:DD:EE:" + std::string(20, '0') + "FF",
         "Sending WOL packet for mac 'AA:BB:CC:DD:EE:00" + ellipsis + " (37 bytes)'."},
        {"password behind the MAC", "AA:BB:CC:DD:EE:FF?5E:C2:E7:0F:A1:B2",
         "found 'AA:BB:CC:DD:EE:FF" + ellipsis + " (35 bytes)' ..."},
        {"password behind a short MAC", std::string("1:2:3:4:5:6\x0f", 12) + "5E:C2:E7:0F:A1:B2",
         "found '1:2:3:4:5:6" + ellipsis + " (29 bytes)' ..."},
        {"36 KB", "A" + std::string(36000, ':'), "found 'A" + std::string(16, ':') + ellipsis + " (36001 bytes)' ..."},
        {"other notations whole", "aa-bb-cc-dd-ee-ff", "found 'aa-bb-cc-dd-ee-ff' ..."},
    };
    for (const auto& row : rows) {
        logs.clear();
        manager.sendWOLPacket(row.mac, "");
        EXPECT_TRUE(logs.contains(row.quoted)) << row.name << "\n" << logs.dump();
        for (const auto& event : logs.events()) {
            EXPECT_EQ(event.message.find_first_of("\n\r\x1b"), std::string::npos) << event.message;
            EXPECT_EQ(event.message.find("5E"), std::string::npos) << event.message;
        }
    }
}

TEST_F(WolManagerLogTest, SendWithoutClientSendsNothingAndSaysSo) {
    boostutils::IOServicePool pool(1);
    WolManager manager(&pool);
    EXPECT_FALSE(manager.wakeOnLan("AA:BB:CC:DD:EE:FF", ""));
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, "was not sent"), 1u) << logs.dump();
    manager.shutdown();  // nothing to close
}

/// A UDP socket bound to 0.0.0.0 on a port of the kernel's choice.
class UdpReceiver {
public:
    UdpReceiver() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof(address);
        const auto timeout = std::chrono::duration_cast<std::chrono::seconds>(test::kMaxTestWait);
        const timeval wait{static_cast<time_t>(timeout.count()), 0};
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) != 0) {
            throw std::runtime_error("cannot set up the UDP receiver");
        }
        port = ntohs(address.sin_port);
    }
    ~UdpReceiver() { ::close(fd); }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    /// The next datagram, or nothing when none arrives within kMaxTestWait.
    std::optional<std::string> receive() const {
        std::array<char, 2048> buffer{};
        const ssize_t size = ::recv(fd, buffer.data(), buffer.size(), 0);
        return size < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer.data(), size));
    }
    /// Sends text to the receiver from a socket of its own.
    void sendToSelf(const std::string& text) const {
        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ::sendto(sender, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::close(sender);
    }

    int fd;
    std::uint16_t port = 0;
};

TEST(WolManagerBroadcastTest, BroadcastsMagicPacketsOnTheConfiguredPortUntilShutdown) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    const test::TempRoot root;
    auto& context = pelorvowebservices::AppContextOrvoWolProxy::instance();
    ASSERT_TRUE(context.initDirectories());
    const UdpReceiver receiver;
    auto config = std::make_shared<data::wolproxy::ServerConfig>();
    config->setWolPort(receiver.port);
    context.setServerConfig(config);

    test::RunningPool pool;
    WolManager manager(&pool.get());
    ASSERT_TRUE(manager.init());
    const Bytes mac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    ASSERT_TRUE(manager.wakeOnLan("00:1a:2b:3c:4d:5e", ""));
    EXPECT_EQ(receiver.receive(), expectedPacket(mac, std::nullopt));
    ASSERT_TRUE(manager.wakeOnLan("00:1a:2b:3c:4d:5e", "de:ad:be:ef:00:01"));
    EXPECT_EQ(receiver.receive(), expectedPacket(mac, Bytes{0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}));

    manager.shutdown();
    EXPECT_FALSE(manager.wakeOnLan("00:1a:2b:3c:4d:5e", ""));
    // Nothing was queued, so the next datagram to arrive is our own marker.
    receiver.sendToSelf("marker");
    EXPECT_EQ(receiver.receive(), "marker");
}

}  // namespace
}  // namespace quenmark::orvogateway
