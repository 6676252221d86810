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
        {"strtol parts", "123:ZZ:0x1A:-1: 7f:", "", {0x23, 0x00, 0x1a, 0xff, 0x7f, 0x00}, std::nullopt},
        {"empty part", "AA::BB:CC:DD:EE", "", {0xaa, 0x00, 0xbb, 0xcc, 0xdd, 0xee}, std::nullopt},
        {"partial hex",
         "1G:G1:+f:0x:fffff:7fffffffffffffffffff",
         ":::::",
         {0x01, 0x00, 0x0f, 0x00, 0xff, 0xff},
         Bytes{0, 0, 0, 0, 0, 0}},
    };
    for (const auto& row : rows) {
        std::string packet = "previous content";
        ASSERT_TRUE(WolManager::fillWOLPacket(row.mac, row.password, packet)) << row.name;
        EXPECT_EQ(packet, expectedPacket(row.macBytes, row.passwordBytes)) << row.name;
        EXPECT_EQ(packet.size(), row.passwordBytes ? 108u : 102u) << row.name;
    }
}

class WolManagerLogTest : public test::LogCaptureFixture {};

TEST_F(WolManagerLogTest, RejectsTextsWithoutExactlySixParts) {
    const struct {
        const char* name;
        const char* mac;
        const char* password;
        const char* warning;
    } rows[] = {
        {"dashes", "aa-bb-cc-dd-ee-ff", "", "MAC address in wrong format"},
        {"seven parts", "AA:BB:CC:DD:EE:FF:", "", "MAC address in wrong format"},
        {"five parts", "AA:BB:CC:DD:EE", "", "MAC address in wrong format"},
        {"empty", "", "", "MAC address in wrong format"},
        {"password with five parts", "AA:BB:CC:DD:EE:FF", "11:22:33:44:55", "SecureOn password address"},
        {"password with seven parts", "AA:BB:CC:DD:EE:FF", "11:22:33:44:55:66:77", "SecureOn password address"},
    };
    for (const auto& row : rows) {
        logs.clear();
        std::string packet;
        EXPECT_FALSE(WolManager::fillWOLPacket(row.mac, row.password, packet)) << row.name;
        const auto warnings = logs.matching(row.warning);
        ASSERT_EQ(warnings.size(), 1u) << row.name << "\n" << logs.dump();
        EXPECT_EQ(warnings[0].level, log4cplus::WARN_LOG_LEVEL);
        EXPECT_EQ(warnings[0].logger, "wolManager");
        EXPECT_NE(warnings[0].message.find("Format should be: 'XX:XX:XX:XX:XX:XX' but found '" + std::string(row.mac) +
                                           "' ..."),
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

// The MAC text comes from a client; control characters must not start a log line of their own.
TEST_F(WolManagerLogTest, ClientTextIsEscapedInTheLog) {
    boostutils::IOServicePool pool(1);
    WolManager manager(&pool);
    EXPECT_FALSE(manager.sendWOLPacket("AA\n2024.01.01 00:00:00.000 appcontext FATAL - forged", ""));
    EXPECT_FALSE(manager.sendWOLPacket("AA:BB:CC:DD:EE:FF\r\x1b[2K\\", ""));
    for (const auto& event : logs.events()) {
        EXPECT_EQ(event.message.find_first_of("\n\r\x1b"), std::string::npos) << event.message;
    }
    EXPECT_TRUE(logs.contains("found 'AA\\x0a2024.01.01 00:00:00.000 appcontext FATAL - forged' ...")) << logs.dump();
    EXPECT_TRUE(logs.contains("Sending WOL packet for mac 'AA:BB:CC:DD:EE:FF\\x0d\\x1b[2K\\\\'.")) << logs.dump();
}

TEST_F(WolManagerLogTest, SendWithoutClientSendsNothingAndSaysSo) {
    boostutils::IOServicePool pool(1);
    WolManager manager(&pool);
    EXPECT_FALSE(manager.wakeOnLan("AA:BB:CC:DD:EE:FF", ""));
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, "was not sent"), 1u) << logs.dump();
    manager.shutdown();  // nothing to close
}

}  // namespace
}  // namespace quenmark::orvogateway
