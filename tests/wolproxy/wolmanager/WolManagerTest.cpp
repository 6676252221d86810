/*
 * Tests the Wake-on-LAN manager through its public calls. fillWOLPacket turns a MAC text and an
 * optional password text into a magic packet, or logs one warning and returns false. sendWOLPacket
 * and wakeOnLan log the MAC only partly and escaped, and never log the password. wakeOnLan answers
 * Failed, Queued or QueueFull. The broadcast tests enter a private network namespace and store the
 * receiver's port in the application context singleton. They start the manager on a running pool
 * and read the datagrams with UdpReceiver.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Builds the expected packet without the manager's code: six 0xff bytes, then sixteen copies of
// the MAC (6 + 96 = 102 bytes), then the six password bytes when there is a password (108 bytes).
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

// The rows fix the notations that are accepted. These include one-digit parts, mixed case, extra
// leading zeros ("000A" gives 0x0a), a "0x" prefix, a sign and leading blanks, as in "0x1A:
// 7f:+0:0X0b:\t-0:00ff". An empty password text means no password.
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
        {"prefix, sign and leading space",
         "0x1A: 7f:+0:0X0b:\t-0:00ff",
         "",
         {0x1a, 0x7f, 0x00, 0x0b, 0x00, 0xff},
         std::nullopt},
    };
    for (const auto& row : rows) {
        // Starts non-empty, so the test fails if fillWOLPacket appends to the string instead of
        // replacing its content.
        std::string packet = "previous content";
        ASSERT_TRUE(WolManager::fillWOLPacket(row.mac, row.password, packet)) << row.name;
        EXPECT_EQ(packet, expectedPacket(row.macBytes, row.passwordBytes)) << row.name;
        // A second check that the size is 102 bytes, plus 6 with a password.
        EXPECT_EQ(packet.size(), row.passwordBytes ? 108u : 102u) << row.name;
    }
}

class WolManagerLogTest : public test::LogCaptureFixture {};

// A part is read only when it is hex digits throughout and fits a byte; the
// rejections of single parts, and what the handler answers, are tabled in the
// end-to-end test of the HTTPS server.
TEST_F(WolManagerLogTest, RejectsTextsThatAreNotSixHexBytes) {
    // Each row gives the expected warning and the part of the MAC text it must quote. A text
    // longer than a MAC is cut after 17 characters and followed by an ellipsis and its full byte
    // count. A rejected password is never quoted, only the MAC.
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
        {"three digits", "123:b:cc:dd:ee:ff", "", "MAC address in wrong format", "123:b:cc:dd:ee:ff"},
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
        // Each rejection must return false and log exactly one warning on the "wolManager" logger.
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
    // The manager is never initialised, so even a valid packet cannot be sent.
    boostutils::IOServicePool pool(1);
    WolManager manager(&pool);
    // A five-part password fails while the packet is built, and one warning says so.
    EXPECT_EQ(manager.sendWOLPacket("AA:BB:CC:DD:EE:FF", "5e:c2:e7:0f:a1"), WolManager::SendResult::Failed);
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, "Magic packet creation failed!"), 1u) << logs.dump();
    // A valid password gets past building: the info line names the MAC, and the send then fails
    // for lack of init.
    EXPECT_EQ(manager.sendWOLPacket("AA:BB:CC:DD:EE:FF", "5e:c2:e7:0f:a1:b2"), WolManager::SendResult::Failed);
    EXPECT_EQ(logs.count(log4cplus::INFO_LOG_LEVEL, "Sending WOL packet for mac 'AA:BB:CC:DD:EE:FF'."), 1u)
        << logs.dump();
    // Checks every captured event, in both letter cases, for the password's first two bytes.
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
    // The UTF-8 bytes of an ellipsis, which the log puts where quoting stops; the count after it
    // is the whole text's length. For example, "AA\n" plus the 49-character forged line is 52
    // bytes, and the quote stops at the newline.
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
        // The result does not matter here; only the log lines are checked.
        manager.sendWOLPacket(row.mac, "");
        EXPECT_TRUE(logs.contains(row.quoted)) << row.name << "\n" << logs.dump();
        for (const auto& event : logs.events()) {
            // No line break, carriage return or escape byte may reach any message, so client text
            // cannot forge or erase log lines.
            EXPECT_EQ(event.message.find_first_of("\n\r\x1b"), std::string::npos) << event.message;
            // The password rows put "5E" only behind the cut, and the quoted MACs contain no "5E",
            // so any hit means text past the cut was logged.
            EXPECT_EQ(event.message.find("5E"), std::string::npos) << event.message;
        }
    }
}

// Without init, wakeOnLan logs one warning and fails. Calling shutdown on a manager that was never
// initialised must be harmless.
TEST_F(WolManagerLogTest, SendWithoutClientSendsNothingAndSaysSo) {
    boostutils::IOServicePool pool(1);
    WolManager manager(&pool);
    EXPECT_EQ(manager.wakeOnLan("AA:BB:CC:DD:EE:FF", ""), WolManager::SendResult::Failed);
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, "was not sent"), 1u) << logs.dump();
    manager.shutdown();  // nothing to close
}

/// A UDP socket bound to 0.0.0.0 on a port of the kernel's choice.
class UdpReceiver {
public:
    // The zeroed address has port 0, so bind lets the kernel pick a port. getsockname then reads
    // the chosen port back. SO_RCVTIMEO limits each recv to kMaxTestWait, cut down to whole
    // seconds. Any failing step throws.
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
    // Closes the one descriptor this object owns; copying is deleted so that no second copy closes
    // it too.
    ~UdpReceiver() { ::close(fd); }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    /// The next datagram, or nothing when none arrives within kMaxTestWait.
    std::optional<std::string> receive() const {
        // 2048 bytes is far above the 108-byte packet; a longer datagram would be cut.
        std::array<char, 2048> buffer{};
        const ssize_t size = ::recv(fd, buffer.data(), buffer.size(), 0);
        // A negative recv (a timeout or an error) gives nullopt, so callers can tell "nothing
        // came" from an empty datagram.
        return size < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer.data(), size));
    }
    /// Sends text to the receiver from a socket of its own.
    void sendToSelf(const std::string& text) const {
        // Sends through a separate socket to the loopback address on the receiver's port; the
        // receiver is bound to every address, so it gets the datagram.
        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ::sendto(sender, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::close(sender);
    }

    int fd;
    // Host byte order; set by the constructor.
    std::uint16_t port = 0;
};

// Stores a configuration whose packets go to port; false when the context has no directories.
bool configureWolPort(std::uint16_t port) {
    // The context is a process-wide singleton, so the configuration stored here stays for later
    // tests in the same process.
    auto& context = pelorvowebservices::AppContextOrvoWolProxy::instance();
    if (!context.initDirectories()) {
        return false;
    }
    auto config = std::make_shared<data::wolproxy::ServerConfig>();
    // The only setting changed from a default configuration; the manager sends its packets to this
    // port.
    config->setWolPort(port);
    context.setServerConfig(config);
    return true;
}

TEST(WolManagerBroadcastTest, BroadcastsMagicPacketsOnTheConfiguredPortUntilShutdown) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    const test::TempRoot root;
    const UdpReceiver receiver;
    // Must run before manager.init(), so that the manager uses the receiver's port.
    ASSERT_TRUE(configureWolPort(receiver.port));

    test::RunningPool pool;
    WolManager manager(&pool.get());
    ASSERT_TRUE(manager.init());
    const Bytes mac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    // Queued only means the packet was handed on; the receive below checks that it arrived byte
    // for byte.
    ASSERT_EQ(manager.wakeOnLan("00:1a:2b:3c:4d:5e", ""), WolManager::SendResult::Queued);
    EXPECT_EQ(receiver.receive(), expectedPacket(mac, std::nullopt));
    ASSERT_EQ(manager.wakeOnLan("00:1a:2b:3c:4d:5e", "de:ad:be:ef:00:01"), WolManager::SendResult::Queued);
    EXPECT_EQ(receiver.receive(), expectedPacket(mac, Bytes{0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}));

    manager.shutdown();
    // After shutdown, wakeOnLan refuses at once.
    EXPECT_EQ(manager.wakeOnLan("00:1a:2b:3c:4d:5e", ""), WolManager::SendResult::Failed);
    // Nothing was queued, so the next datagram to arrive is our own marker.
    receiver.sendToSelf("marker");
    // Datagrams are read in arrival order, so getting the marker first shows that no packet was
    // sent after shutdown.
    EXPECT_EQ(receiver.receive(), "marker");
}

// A MAC that numbers its packet.
std::string numberedMac(std::size_t number) {
    // 17 characters plus the terminating null. For example, number 300 = 0x012c gives
    // "02:00:00:00:01:2c".
    std::array<char, 18> text{};
    std::snprintf(text.data(), text.size(), "02:00:00:00:%02zx:%02zx", (number >> 8) & 0xff, number & 0xff);
    return text.data();
}

Bytes numberedMacBytes(std::size_t number) {
    // The same two low bytes as numberedMac, so number 300 gives 0x01 and 0x2c.
    return {0x02, 0x00, 0x00, 0x00, static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number)};
}

// Where the broadcast link is slower than the requests, packets wait on the
// client and each used to stay queued. A token bucket of 8 bit/s on loopback
// lets a few packets pass and holds the rest, until the socket's send buffer
// is full and it cannot send.
TEST_F(WolManagerLogTest, RefusesPacketsWhileTheQueueIsFullAndTakesThemAgainOnceItDrains) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    // A token-bucket qdisc with a 100 MB limit holds almost every datagram on loopback instead of
    // dropping it. This needs the private namespace entered above.
    if (std::system("tc qdisc add dev lo root tbf rate 8bit burst 2000 limit 100000000") != 0) {
        FAIL() << "cannot hold loopback packets with tc (is iproute2 installed?)";
    }
    const test::TempRoot root;
    const UdpReceiver receiver;
    ASSERT_TRUE(configureWolPort(receiver.port));

    test::RunningPool pool;
    WolManager manager(&pool.get());
    // Must be set before init. With four packets waiting, the next request is refused.
    manager.setMaxQueuedPackets(4);
    ASSERT_TRUE(manager.init());
    // The socket stalls after a few hundred packets at most; from then on the queue fills.
    std::size_t refused = 0;
    // Stops at the first QueueFull and keeps its number in refused. Every request before it must
    // be queued, never Failed.
    for (std::size_t number = 1; number < 0xffff && refused == 0; ++number) {
        const auto result = manager.wakeOnLan(numberedMac(number), "");
        ASSERT_NE(result, WolManager::SendResult::Failed) << number;
        refused = result == WolManager::SendResult::QueueFull ? number : 0;
    }
    ASSERT_NE(refused, 0u) << "the queue never filled";
    // Exactly one warning, naming the limit and the refused MAC.
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL,
                         "The magic packet queue is full (4 packets wait to be sent), "
                         "WOL packet for mac '" +
                             numberedMac(refused) + "' was not sent!"),
              1u)
        << logs.dump();

    // Once the link takes packets again, the queue drains and takes new ones.
    ASSERT_EQ(std::system("tc qdisc del dev lo root"), 0);
    // The loop stops below 0xffff, so this number was never sent and its packet can only come from
    // the request below.
    const std::size_t last = 0xffff;
    EXPECT_TRUE(
        test::waitUntil([&] { return manager.wakeOnLan(numberedMac(last), "") == WolManager::SendResult::Queued; }));
    const std::string lastPacket = expectedPacket(numberedMacBytes(last), std::nullopt);
    const std::string refusedPacket = expectedPacket(numberedMacBytes(refused), std::nullopt);
    std::optional<std::string> datagram;
    // Earlier queued packets may arrive first, but the refused one must not be among them.
    while ((datagram = receiver.receive()) && *datagram != lastPacket) {
        EXPECT_NE(*datagram, refusedPacket) << "a refused packet was sent";
    }
    // Fails with nullopt when a receive timed out before the last packet came.
    EXPECT_EQ(datagram, lastPacket);
    manager.shutdown();
}

}  // namespace
}  // namespace quenmark::orvogateway
