/*
 * Checks how ServerConfigConverter turns a `<server>` XML element into a ServerConfig and back:
 * which values are standard when an element is missing, which bad values throw, which fall back
 * silently, and which settings get written. The helpers build XML text into a Boost property tree,
 * read it through fromPropertyTree, or write a config and list the child names of `server`. The
 * fixture captures log output, so tests can count warnings by level and text.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <ctime>
#include <sstream>

#include "tests/support/LogCapture.hpp"
#include "wolproxy/include/data/ServerConfigConverter.hpp"

namespace quenmark::data::wolproxy {
namespace {

using boost::property_tree::ptree;

// read_xml throws on malformed XML, so every input in these tests is a well-formed document.
ptree parseXml(const std::string& xml) {
    std::istringstream in(xml);
    ptree tree;
    boost::property_tree::read_xml(in, tree);
    return tree;
}

// Wrapping the children in `<server>` lets an empty string stand for a server element with no
// settings at all; the OS version passed here is the "os" that the first test reads back.
std::shared_ptr<ServerConfig> read(const std::string& serverChildren) {
    return ServerConfigConverter::fromPropertyTree(parseXml("<server>" + serverChildren + "</server>"), "os", 1);
}

// Names are collected in the order the converter writes them, so comparing vectors also checks the
// element order; get_child throws if no `server` element was written.
std::vector<std::string> writtenElements(const ServerConfig& config) {
    ptree tree;
    ServerConfigConverter::toPropertyTree(tree, std::make_shared<const ServerConfig>(config));
    std::vector<std::string> names;
    for (const auto& child : tree.get_child("server")) {
        names.push_back(child.first);
    }
    return names;
}

class ServerConfigConverterTest : public test::LogCaptureFixture {};

TEST_F(ServerConfigConverterTest, EmptyServerElementGivesStandardValuesWithTlsOneThreeOnly) {
    // With no lastUpdated element the read stamps the current time, so the value must lie between
    // the times taken before and after the read.
    const auto before = std::time(nullptr);
    const auto config = read("");
    EXPECT_EQ(config->getPort(), 1444);
    EXPECT_EQ(config->getWolPort(), 9);
    EXPECT_EQ(config->getCipher(), ServerConfig::kStandardCipher);
    EXPECT_GE(config->getLastUpdated(), before);
    EXPECT_LE(config->getLastUpdated(), std::time(nullptr));
    EXPECT_TRUE(config->useHttpReadLimits());
    EXPECT_EQ(config->getMaxHeaderSize(), 49152u);
    EXPECT_EQ(config->getMaxPayloadSize(), 20971520u);
    EXPECT_FALSE(config->isTLSv1Enabled());
    EXPECT_FALSE(config->isTLSv1_1Enabled());
    EXPECT_FALSE(config->isTLSv1_2Enabled());
    EXPECT_TRUE(config->isTLSv1_3Enabled());
    EXPECT_EQ(config->getOsVersion(), "os");
    // Only port and wolPort warn when missing, each exactly once; the text names the wolPort
    // setting as m_wolPort.
    EXPECT_EQ(
        logs.count(log4cplus::WARN_LOG_LEVEL, " setting server.port not found. Assuming standard value of '1444'."), 1u)
        << logs.dump();
    EXPECT_EQ(
        logs.count(log4cplus::WARN_LOG_LEVEL, " setting server.m_wolPort not found. Assuming standard value of '9'."),
        1u)
        << logs.dump();
}

TEST_F(ServerConfigConverterTest, ValuesThatDoNotConvertFailTheWholeRead) {
    // Each row sets one element to a value that does not convert as a whole: out of range (70000
    // and 65536 exceed 16 bits), negative, empty, a word, or a float. The read then throws
    // ptree_bad_data instead of taking a standard value.
    const char* rows[] = {
        "<port>70000</port>",
        "<port>abc</port>",
        "<port>-1</port>",
        "<port></port>",
        "<wolPort>65536</wolPort>",
        "<lastUpdated>yesterday</lastUpdated>",
        "<httpUseReadLimits>yes</httpUseReadLimits>",
        "<httpMaxHeaderSize>-5</httpMaxHeaderSize>",
        "<httpMaxPayloadSize>1e6</httpMaxPayloadSize>",
    };
    for (const auto* row : rows) {
        EXPECT_THROW(read(row), boost::property_tree::ptree_bad_data) << row;
    }
}

TEST_F(ServerConfigConverterTest, NumbersAcceptSurroundingWhiteSpace) {
    // Spaces and newlines around a number are accepted, and present elements raise no "not found"
    // warning.
    const auto config = read("<port> 8443 </port><wolPort>\n7\n</wolPort><httpMaxHeaderSize> 10 </httpMaxHeaderSize>");
    EXPECT_EQ(config->getPort(), 8443);
    EXPECT_EQ(config->getWolPort(), 7);
    EXPECT_EQ(config->getMaxHeaderSize(), 10u);
    EXPECT_FALSE(logs.contains("not found")) << logs.dump();
}

TEST_F(ServerConfigConverterTest, UnreadableTlsSwitchesFallBackSilently) {
    // A TLS switch that is not a readable boolean keeps its reading default (only TLSv1_3 on)
    // without a warning. In the third row, "maybe" leaves TLSv1_3 on, while "true" turns TLSv1_1
    // on.
    const struct {
        const char* xml;
        bool v1, v1_1, v1_2, v1_3;
    } rows[] = {
        {"<enableTLSv1_2>yes</enableTLSv1_2>", false, false, false, true},
        {"<enableTLSv1>1</enableTLSv1><enableTLSv1_3>0</enableTLSv1_3>", true, false, false, false},
        {"<enableTLSv1_3>maybe</enableTLSv1_3><enableTLSv1_1>true</enableTLSv1_1>", false, true, false, true},
    };
    for (const auto& row : rows) {
        const auto config = read(row.xml);
        EXPECT_EQ(config->isTLSv1Enabled(), row.v1) << row.xml;
        EXPECT_EQ(config->isTLSv1_1Enabled(), row.v1_1) << row.xml;
        EXPECT_EQ(config->isTLSv1_2Enabled(), row.v1_2) << row.xml;
        EXPECT_EQ(config->isTLSv1_3Enabled(), row.v1_3) << row.xml;
    }
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, "enableTLS"), 0u) << logs.dump();
}

// Each setting is left out exactly when a missing element reads back the same.
TEST_F(ServerConfigConverterTest, WritesOnlyWhatDiffersFromTheReadingDefaults) {
    using Elements = std::vector<std::string>;
    const Elements always{"port", "wolPort", "lastUpdated"};
    // A default-constructed config writes enableTLSv1_1 and enableTLSv1_2, because its values
    // there differ from what a missing element reads as; its cipher, limits, TLSv1 and TLSv1_3
    // match and are left out.
    ServerConfig standard;
    EXPECT_EQ(writtenElements(standard),
              (Elements{"port", "wolPort", "lastUpdated", "enableTLSv1_1", "enableTLSv1_2"}));

    // Every optional setting is moved off its reading default; an empty cipher differs from
    // kStandardCipher and so is written, between wolPort and lastUpdated.
    ServerConfig changed;
    changed.setCipher("");
    changed.setUseHttpReadLimits(false);
    changed.setMaxHeaderSize(1);
    changed.setMaxPayloadSize(2);
    changed.setEnableTLSv1(true);
    changed.setEnableTLSv1_1(false);
    changed.setEnableTLSv1_2(false);
    changed.setEnableTLSv1_3(false);
    EXPECT_EQ(writtenElements(changed),
              (Elements{"port", "wolPort", "cipher", "lastUpdated", "httpUseReadLimits", "httpMaxHeaderSize",
                        "httpMaxPayloadSize", "enableTLSv1", "enableTLSv1_3"}));
}

TEST_F(ServerConfigConverterTest, EverySettingSurvivesWriteAndRead) {
    // An empty cipher and the standard one must both survive the round trip, although only the
    // empty one differs from the reading default.
    const char* ciphers[] = {"", "HIGH:!aNULL", ServerConfig::kStandardCipher, "ALL:+HIGH:!EXPORT:!LOW:!MEDIUM"};
    for (const auto* cipher : ciphers) {
        ServerConfig original;
        // Extreme values: the highest port, wolPort 0, a negative time, the largest 64-bit header
        // size and a zero payload size.
        original.setPort(65535);
        original.setWolPort(0);
        original.setCipher(cipher);
        original.setLastUpdated(-12);
        original.setUseHttpReadLimits(false);
        original.setMaxHeaderSize(18446744073709551615ull);
        original.setMaxPayloadSize(0);
        original.setEnableTLSv1(true);
        original.setEnableTLSv1_1(false);
        original.setEnableTLSv1_2(true);
        original.setEnableTLSv1_3(false);
        ptree tree;
        ServerConfigConverter::toPropertyTree(tree, std::make_shared<const ServerConfig>(original));
        const auto reread = ServerConfigConverter::fromPropertyTree(tree, "", 1);
        EXPECT_TRUE(*reread == original) << "cipher: '" << cipher << "'";
        EXPECT_EQ(reread->getCipher(), cipher);
        // Equality ignores wolPort, so it is compared on its own.
        EXPECT_EQ(reread->getWolPort(), 0);
    }
}

TEST_F(ServerConfigConverterTest, EqualityIgnoresWolPortAndOsVersion) {
    ServerConfig a;
    ServerConfig b(a);
    // Changing wolPort and the OS version keeps the configs equal, but a TLS switch does not.
    b.setWolPort(7);
    b.setOsVersion("other");
    EXPECT_TRUE(a == b);
    b.setEnableTLSv1_3(false);
    EXPECT_TRUE(a != b);
}

}  // namespace
}  // namespace quenmark::data::wolproxy
