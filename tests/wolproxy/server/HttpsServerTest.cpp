#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/connection/HttpConnection.hpp"
#include "common/openssl/OpenSslTypes.hpp"
#include "common/transport/SSLTransport.hpp"
#include "common/utils/StringUtils.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/MemoryTlsClient.hpp"
#include "tests/support/NetworkNamespace.hpp"
#include "tests/support/OpenSslText.hpp"
#include "tests/support/RunningPool.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestCertificate.hpp"
#include "tests/support/TestWait.hpp"
#include "tests/support/TlsClient.hpp"
#include "wolproxy/include/appcontext/AppContextOrvoWolProxy.hpp"
#include "wolproxy/include/http/HttpProcessorWOLProxy.hpp"
#include "wolproxy/include/server/Connection.hpp"
#include "wolproxy/include/server/HttpsServer.hpp"

namespace quenmark::http {
namespace {

using boost::system::error_code;
using data::wolproxy::ServerConfig;
using pelorvowebservices::AppContextOrvoWolProxy;
namespace ip = boost::asio::ip;

const std::string kStatusReply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n1.3.1490.0";
const std::string kEmptyOk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
const std::string kFailed =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
const std::string kNoContent = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
const std::string kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
const std::string kPayloadTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";

std::string get(const std::string& path, const std::string& method = "GET") {
    return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

/// The magic packet for the six MAC bytes, with the six password bytes when given.
std::string magicPacket(const std::string& mac, const std::string& password = "") {
    std::string packet(6, '\xff');
    for (int i = 0; i < 16; ++i) {
        packet += mac;
    }
    return packet + password;
}

/// OpenSSL's text dump of the first certificate of pem (X509_print_ex), as the
/// service writes it before the PEM block of a certificate it makes itself.
std::string certificateText(const std::string& pem) {
    const auto parsed = test::readCertificate(pem);
    const certificate::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!parsed || !bio || X509_print_ex(bio.get(), parsed.get(), 0, 0) != 1) {
        throw std::runtime_error("certificateText: the certificate cannot be printed");
    }
    return test::bioText(bio.get());
}

/// text with every LF line end made CRLF.
std::string withCrlf(const std::string& text) {
    std::string crlf;
    for (const char c : text) {
        crlf += c == '\n' ? "\r\n" : std::string(1, c);
    }
    return crlf;
}

/// Certificate, key and configuration in a private root; the server and its
/// I/O threads start only when a test asks, so that a test can first enter a
/// network namespace of its own.
class HttpsServerTest : public test::LogCaptureFixture {
protected:
    void SetUp() override {
        context();  // its default logging first, so that the capture below lets every level through
        LogCaptureFixture::SetUp();
        ASSERT_TRUE(context().initDirectories());
        const auto& directory = context().getConfigDirectory();
        certFile = directory + AppContextOrvoWolProxy::kCertificateFileName;
        keyFile = directory + AppContextOrvoWolProxy::kKeyFileName;
        chainFile = directory + AppContextOrvoWolProxy::kChainFileName;
        server.writePemFiles(keyFile, certFile);
    }

    void TearDown() override {
        if (httpsServer) {
            httpsServer->stop();
            httpsServer.reset();
        }
        // Lets the connections see their clients gone and close before the threads end.
        pool.reset();
        LogCaptureFixture::TearDown();
    }

    static AppContextOrvoWolProxy& context() { return AppContextOrvoWolProxy::instance(); }

    /// Stores a configuration, changed by change.
    void configure(const std::function<void(ServerConfig&)>& change = {}) {
        auto config = std::make_shared<ServerConfig>();
        // The context keeps a configuration of the same time as the one it holds.
        if (const auto current = context().getServerConfig()) {
            config->setLastUpdated(current->getLastUpdated() + 1);
        }
        if (change) {
            change(*config);
        }
        context().setServerConfig(config);
    }

    /// Creates the server on a port of the system's choice and starts it.
    void startServer(const std::string& chain = "") { startServer(true, chain); }
    /// Creates the server on a port of the system's choice; starts it when start is set.
    void startServer(bool start, const std::string& chain = "") {
        if (!pool) {
            pool.emplace(2);
        }
        serverIo = &pool->next();
        httpsServer = std::make_shared<HttpsServer>(*serverIo, 0, certFile, keyFile, chain, &pool->get());
        if (start) {
            httpsServer->start();
        }
    }

    /// Creates the server, lets bound replace its bounds and starts it.
    void startBoundedServer(const std::function<void(HttpsServer&)>& bound) {
        configure();
        startServer(false);
        bound(*httpsServer);
        httpsServer->start();
    }

    /// A client of the server that checks its certificate against the test authority.
    std::unique_ptr<test::TlsClient> client(const char* address = "127.0.0.1") {
        return std::make_unique<test::TlsClient>(address, httpsServer->getPort(), &authority);
    }

    /// A TCP connection to the server from source, an address of 127.0.0.0/8 (all of it is on loopback).
    ip::tcp::socket connectFrom(boost::asio::io_context& io, const char* source) {
        ip::tcp::socket socket(io, ip::tcp::endpoint(ip::make_address(source), 0));
        socket.connect({ip::make_address("127.0.0.1"), httpsServer->getPort()});
        return socket;
    }

    /// count connections from source that never begin their handshake, once the server has started them all.
    std::vector<ip::tcp::socket> silentClients(boost::asio::io_context& io, const char* source, std::size_t count) {
        const std::string accepted = std::string("Accepted connection from client '::ffff:") + source + ":";
        const std::size_t before = logs.matching(accepted).size();
        std::vector<ip::tcp::socket> silent;
        for (std::size_t i = 0; i < count; ++i) {
            silent.push_back(connectFrom(io, source));
        }
        EXPECT_TRUE(test::waitUntil([&] { return logs.matching(accepted).size() == before + count; })) << logs.dump();
        return silent;
    }

    /// Connects from source and sends a ClientHello: the server closes the connection without a byte of its own.
    void expectClosedBeforeAnyTlsWork(boost::asio::io_context& io, const char* source, const std::string& name) {
        boost::asio::ssl::context clientContext(boost::asio::ssl::context::tls_client);
        ip::tcp::socket refused = connectFrom(io, source);
        ASSERT_FALSE(test::writeBytes(io, refused, test::MemoryTlsClient(clientContext.native_handle()).step()))
            << name;
        const auto [received, end] = test::readToEnd(io, refused);
        EXPECT_EQ(received.size(), 0u) << name << ": no ServerHello";
        EXPECT_TRUE(end == boost::asio::error::eof || end == boost::asio::error::connection_reset)
            << name << ": " << end.message();
    }

    static void writeFile(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }

    test::TempRoot root;
    const test::TestCertificate authority = test::TestCertificate::authority();
    const test::TestCertificate server = authority.issue();
    std::string certFile;
    std::string keyFile;
    std::string chainFile;
    std::optional<test::RunningPool> pool;
    boost::asio::io_context* serverIo = nullptr;
    std::shared_ptr<HttpsServer> httpsServer;
};

TEST_F(HttpsServerTest, ServesIPv4AndIPv6ClientsOnOneDualStackSocket) {
    configure();
    startServer();
    for (const char* address : {"127.0.0.1", "::1"}) {
        const auto tls = client(address);
        ASSERT_FALSE(tls->handshakeError()) << address;
        EXPECT_EQ(tls->exchange(get("/status")), kStatusReply) << address;
    }
    EXPECT_TRUE(logs.contains("Accepted connection from client '::ffff:127.0.0.1:")) << logs.dump();
    EXPECT_TRUE(logs.contains("Accepted connection from client '::1:")) << logs.dump();
}

TEST_F(HttpsServerTest, AnswersEveryRouteOnOneKeptConnection) {
    configure();
    startServer();
    const std::string mac = utils::base64UrlEncode("AA:BB:CC:DD:EE:FF");
    const struct {
        const char* name;
        std::string request;
        const std::string& reply;
    } rows[] = {
        {"status", get("/status"), kStatusReply},
        {"status in capitals", get("/STATUS"), kStatusReply},
        {"status with a trailing slash", get("/status/"), kStatusReply},
        {"status by POST", get("/status", "POST"), kStatusReply},
        {"OPTIONS on status", get("/status", "OPTIONS"), kNoContent},
        {"OPTIONS elsewhere", get("/elsewhere", "OPTIONS"), kNotFound},
        {"unknown path", get("/elsewhere"), kNotFound},
        {"WOL prefix alone", get("/v1/sendWOL"), kNotFound},
        {"WOL prefix with a slash", get("/v1/sendWOL/"), kNotFound},
        {"MAC outside the base64url alphabet", get("/v1/sendWOL/QUE6QkI."), kFailed},
        {"MAC of five parts", get("/v1/sendWOL/" + utils::base64UrlEncode("AA:BB:CC:DD:EE")), kFailed},
        {"HTTP/1.0 keeping the connection", "GET /status HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", kStatusReply},
        {"status after all that", get("/status"), kStatusReply},
    };
    const auto tls = client();
    ASSERT_FALSE(tls->handshakeError());
    for (const auto& row : rows) {
        EXPECT_EQ(tls->exchange(row.request), row.reply) << row.name;
    }
    // A request that asks to close gets its reply, saying so, and then the end of the connection.
    EXPECT_EQ(
        tls->exchange("GET /status HTTP/1.0\r\n\r\n"),
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: close\r\n\r\n1.3.1490.0");
    EXPECT_TRUE(tls->closedByServer());
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, "Cannot decode mac address! Error: "), 1u) << logs.dump();
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, "Sending Wake On Lan packet failed!"), 1u) << logs.dump();
}

// A TLS client that still sends when the error reply comes gets all of it and
// then the end of the stream, not a reset that can destroy the reply.
// Repeated, so that a race shows.
TEST_F(HttpsServerTest, AnErrorReplyReachesAClientThatIsStillSending) {
    configure();
    startServer();
    // Far past the standard header limit.
    constexpr std::size_t extra = 768 * 1024;
    const std::string tooLong = std::to_string(ServerConfig::kStandardMaxPayloadSize + 1);
    const struct {
        const char* name;
        std::string request;
        const std::string& reply;
    } rows[] = {
        {"header block far past the limit", "GET /status HTTP/1.1\r\nX-Long: " + std::string(extra, 'a'),
         kHeaderTooLarge},
        {"body after a refused Content-Length",
         "POST /status HTTP/1.1\r\nContent-Length: " + tooLong + "\r\n\r\n" + std::string(extra, 'x'),
         kPayloadTooLarge},
    };
    for (const auto& row : rows) {
        for (int round = 0; round < 20; ++round) {
            const auto tls = client();
            ASSERT_FALSE(tls->handshakeError()) << row.name << ", round " << round;
            const auto seen = tls->sendWhileReadingToEnd(row.request);
            EXPECT_EQ(seen.received, row.reply) << row.name << ", round " << round;
            EXPECT_EQ(seen.end, boost::asio::error::eof) << row.name << ", round " << round;
            EXPECT_FALSE(seen.sent) << row.name << ", round " << round << ": " << seen.sent.message();
        }
    }
}

// A client that sends the whole of a body over the limit before it reads, as
// many HTTP libraries do, gets the 413 reply, not a reset.
TEST_F(HttpsServerTest, AnErrorReplyReachesAClientThatSendsItsWholeBodyFirst) {
    configure();
    startServer();
    const std::size_t length = ServerConfig::kStandardMaxPayloadSize + 10 * 1024 * 1024;
    const auto tls = client();
    ASSERT_FALSE(tls->handshakeError());
    const auto sent = tls->send("POST /status HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
                                std::string(length, 'x'));
    EXPECT_FALSE(sent) << sent.message();
    const auto [reply, end] = tls->readToEnd();
    EXPECT_EQ(reply, kPayloadTooLarge);
    EXPECT_EQ(end, boost::asio::error::eof) << end.message();
}

// A full-chain certificate file (the leaf, then its intermediates) is sent
// whole, trusted certificates too: a client that trusts only the root cannot
// build the path otherwise.
TEST_F(HttpsServerTest, SendsEveryCertificateOfTheCertificateAndTheChainFile) {
    const test::TestCertificate intermediate = authority.issueAuthority("Quenmark Test Intermediate");
    const test::TestCertificate leaf = intermediate.issue();
    const std::string bom = "\xEF\xBB\xBF";
    const std::string fullChain = leaf.certificatePem() + intermediate.certificatePem();
    const std::string authorityChain = bom + authority.certificatePem();
    const struct {
        const char* name;
        std::string certificate;
        const test::TestCertificate& owner;
        // The chain file's content; none is written when empty.
        std::string chain;
        bool passChain;
        int certificatesSent;
    } rows[] = {
        {"plain certificate, no chain name", server.certificatePem(), server, "", false, 1},
        {"certificate with a byte order mark", bom + server.certificatePem(), server, "", false, 1},
        {"certificate after its text dump", certificateText(server.certificatePem()) + server.certificatePem(), server,
         "", false, 1},
        {"chain file named but missing", server.certificatePem(), server, "", true, 1},
        {"chain file with the authority", bom + server.certificatePem(), server, authorityChain, true, 2},
        {"full chain with LF line ends", fullChain, leaf, "", false, 2},
        {"full chain with CRLF line ends", withCrlf(fullChain), leaf, "", false, 2},
        {"full chain after the leaf's text dump", certificateText(leaf.certificatePem()) + fullChain, leaf, "", false,
         2},
        {"full chain and a chain file with the authority", bom + fullChain, leaf, authorityChain, true, 3},
        {"leaf and a trusted intermediate",
         leaf.certificatePem() + test::trustedCertificatePem(intermediate.certificatePem()), leaf, "", false, 2},
        {"trusted leaf, and a trusted intermediate as the chain file",
         test::trustedCertificatePem(leaf.certificatePem()), leaf,
         test::trustedCertificatePem(intermediate.certificatePem()), true, 2},
    };
    configure();
    for (const auto& row : rows) {
        logs.clear();
        writeFile(certFile, row.certificate);
        writeFile(keyFile, row.owner.keyPem());
        ::unlink(chainFile.c_str());
        if (!row.chain.empty()) {
            writeFile(chainFile, row.chain);
        }
        startServer(row.passChain ? chainFile : "");
        const auto tls = client();
        ASSERT_FALSE(tls->handshakeError()) << row.name << ": " << tls->handshakeError().message();
        EXPECT_EQ(tls->exchange(get("/status")), kStatusReply) << row.name;
        EXPECT_EQ(tls->peerCertificateCount(), row.certificatesSent) << row.name;
        EXPECT_TRUE(logs.contains("Using certificate file '" + certFile + "'")) << row.name;
        EXPECT_EQ(logs.contains("Using certificate chain file"), !row.chain.empty()) << row.name;
        EXPECT_TRUE(logs.contains("Using certificate key file '" + keyFile + "'")) << row.name;
        httpsServer->stop();
    }
}

// Every handshake checks the certificates it sends at the security level that
// the cipher list sets on its connection (1 for the standard list, 2 for the
// library's default): a set below that level stops the start, with OpenSSL's
// reason, instead of failing every client of a service that runs.
TEST_F(HttpsServerTest, StartsOnlyWithASetThatHandshakesUnderItsCipherListServe) {
    const auto weakIntermediate = authority.issueAuthority("SHA-1 Intermediate", test::TestCertificate::Digest::Sha1);
    const auto weakLeaf = weakIntermediate.issue();
    test::TestCertificate::Options rsa;
    rsa.keyType = test::TestCertificate::KeyType::Rsa2048;
    const auto rsaLeaf = authority.issue(rsa);
    const auto oldRoot = test::TestCertificate::authority("Old Root", test::TestCertificate::KeyType::Rsa1024);
    const auto upper = oldRoot.issueAuthority("Upper Intermediate");
    const auto lower = upper.issueAuthority("Lower Intermediate");
    const auto oldRootLeaf = lower.issue();
    const std::string oldRootChain =
        oldRootLeaf.certificatePem() + lower.certificatePem() + upper.certificatePem() + oldRoot.certificatePem();
    const std::string standard = ServerConfig::kStandardCipher;
    const struct {
        const char* name;
        std::string cipher;
        std::string certificate;
        const test::TestCertificate& owner;
        std::string chain;
        // What the start fails with; none when it serves.
        std::string failure;
        const test::TestCertificate& anchor;
    } rows[] = {
        {"SHA-1 intermediate in the certificate file", standard,
         weakLeaf.certificatePem() + weakIntermediate.certificatePem(), weakLeaf, "",
         "security level 1: ca md too weak", authority},
        {"SHA-1 intermediate as the chain file", standard, weakLeaf.certificatePem(), weakLeaf,
         weakIntermediate.certificatePem(), "security level 1: ca md too weak", authority},
        {"RSA-2048 leaf at level 3", "DEFAULT:@SECLEVEL=3", rsaLeaf.certificatePem(), rsaLeaf, "",
         "security level 3: ee key too small", authority},
        {"RSA-1024 root at the default level", "DEFAULT", oldRootChain, oldRootLeaf, "",
         "security level 2: ca key too small", oldRoot},
        {"RSA-1024 root under the standard cipher list", standard, oldRootChain, oldRootLeaf, "", "", oldRoot},
    };
    pool.emplace(2);
    for (const auto& row : rows) {
        logs.clear();
        configure([&](ServerConfig& config) { config.setCipher(row.cipher); });
        writeFile(certFile, row.certificate);
        writeFile(keyFile, row.owner.keyPem());
        ::unlink(chainFile.c_str());
        if (!row.chain.empty()) {
            writeFile(chainFile, row.chain);
        }
        const std::uint16_t port = test::freePort();
        try {
            httpsServer = std::make_shared<HttpsServer>(pool->next(), port, certFile, keyFile, chainFile, &pool->get());
        } catch (const std::runtime_error& e) {
            const std::string text = "Exception '" + row.failure + "' using cert file: '" + certFile +
                                     "' and using key file: '" + keyFile + "'";
            EXPECT_EQ(e.what(), text) << row.name;
            EXPECT_EQ(logs.count(log4cplus::FATAL_LOG_LEVEL, text), 1u) << row.name << "\n" << logs.dump();
            EXPECT_TRUE(test::refusesConnections(port)) << row.name;
            continue;
        }
        ASSERT_EQ(row.failure, "") << row.name << ": the server started";
        httpsServer->start();
        // A client that still trusts the old root takes its key at level 1 too.
        test::TlsClient tls("127.0.0.1", port, &row.anchor, 1);
        ASSERT_FALSE(tls.handshakeError()) << row.name << ": " << tls.handshakeError().message();
        EXPECT_EQ(tls.peerCertificateCount(), 4) << row.name;
        httpsServer->stop();
        httpsServer.reset();
    }
}

// A folder at the chain path used to fail the start; a FIFO would block it.
TEST_F(HttpsServerTest, AChainThatIsNoRegularFileIsLeftOut) {
    const struct {
        const char* name;
        int (*make)(const char*);
        const char* error;
    } rows[] = {
        {"folder", [](const char* path) { return ::mkdir(path, 0700); }, "Is a directory"},
        {"FIFO", [](const char* path) { return ::mkfifo(path, 0600); }, "Invalid argument"},
    };
    configure();
    for (const auto& row : rows) {
        logs.clear();
        ASSERT_EQ(row.make(chainFile.c_str()), 0) << row.name;
        startServer(chainFile);
        const auto tls = client();
        ASSERT_FALSE(tls->handshakeError()) << row.name;
        EXPECT_EQ(tls->exchange(get("/status")), kStatusReply) << row.name;
        EXPECT_EQ(tls->peerCertificateCount(), 1) << row.name;
        EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL,
                             "Filesize returned -1 for file '" + chainFile + "'. Last error was: '" + row.error + "'"),
                  1u)
            << row.name << "\n"
            << logs.dump();
        httpsServer->stop();
        ::remove(chainFile.c_str());
    }
}

TEST_F(HttpsServerTest, StripUtf8BomRemovesOnlyALeadingMark) {
    const struct {
        std::string text;
        bool result;
        std::string after;
    } rows[] = {
        {"", false, ""},
        {"\xEF\xBB", false, "\xEF\xBB"},
        {"\xEF\xBB\xBF", true, ""},
        {"\xEF\xBB\xBF"
         "abc",
         true, "abc"},
        {"abc", true, "abc"},
        {"a\xEF\xBB\xBF", true, "a\xEF\xBB\xBF"},
    };
    for (auto row : rows) {
        std::string text = row.text;
        EXPECT_EQ(stripUtf8Bom(text), row.result) << row.text;
        EXPECT_EQ(text, row.after) << row.text;
    }
}

// The open connections stay below the descriptor limit, with room for the
// service's own files, and a client's share of them is never tiny.
TEST(HttpsServerBoundTest, OpenConnectionsStayBelowTheDescriptorLimit) {
    const struct {
        std::uint64_t descriptorLimit;
        unsigned most;
        unsigned perClient;
    } rows[] = {
        {RLIM_INFINITY, 16384, 256},
        {1048576, 16384, 256},
        {524288, 16384, 256},
        {16512, 16384, 256},
        {16511, 16383, 255},
        {20000, 16384, 256},
        {4224, 4096, 64},
        {1024, 896, 16},
        {129, 1, 16},
        {128, 1, 16},
        {0, 1, 16},
    };
    for (const auto& row : rows) {
        const auto bound = HttpsServer::openConnectionBound(row.descriptorLimit);
        EXPECT_EQ(bound.most, row.most) << row.descriptorLimit;
        EXPECT_EQ(bound.perClient, row.perClient) << row.descriptorLimit;
    }
}

TEST_F(HttpsServerTest, AMissingCertificateFailsTheStartNamingTheFiles) {
    configure();
    ::unlink(certFile.c_str());
    pool.emplace(1);
    try {
        HttpsServer(pool->next(), 0, certFile, keyFile, "", &pool->get());
        FAIL() << "the server started without a certificate";
    } catch (const boost::system::system_error& e) {
        FAIL() << "a system error: " << e.what();
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("' using cert file: '" + certFile + "' and using key file: '" + keyFile + "'"),
                  std::string::npos)
            << text;
        EXPECT_EQ(logs.count(log4cplus::FATAL_LOG_LEVEL, text), 1u) << logs.dump();
    }
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, "Filesize returned -1 for file '" + certFile + "'."), 1u)
        << logs.dump();
}

TEST_F(HttpsServerTest, WithEveryTlsVersionSwitchedOffStartsButNoHandshakeSucceeds) {
    configure([](ServerConfig& config) {
        config.setEnableTLSv1(false);
        config.setEnableTLSv1_1(false);
        config.setEnableTLSv1_2(false);
        config.setEnableTLSv1_3(false);
    });
    startServer();
    for (const char* version : {"TLS 1.0  disabled", "TLS 1.1  disabled", "TLS 1.2  disabled", "TLS 1.3  disabled"}) {
        EXPECT_EQ(logs.count(log4cplus::INFO_LOG_LEVEL, version), 1u) << version << "\n" << logs.dump();
    }
    const auto tls = client();
    EXPECT_TRUE(tls->handshakeError());
}

TEST_F(HttpsServerTest, APortInUseFailsWithTheBindError) {
    configure();
    pool.emplace(1);
    boost::asio::io_context io;
    ip::tcp::acceptor other(io, ip::tcp::endpoint(ip::address_v6::any(), 0));
    const std::uint16_t port = other.local_endpoint().port();
    try {
        HttpsServer(pool->next(), port, certFile, keyFile, "", &pool->get());
        FAIL() << "a second listener on the port";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
        EXPECT_EQ(std::string(e.what()).rfind("bind", 0), 0u) << e.what();
    }
}

// Connections that the server closed leave its port in TIME_WAIT; a new
// server must still be able to listen on it at once.
TEST_F(HttpsServerTest, ANewServerListensAtOnceOnThePortOfAStoppedOne) {
    configure();
    startServer();
    const std::uint16_t port = httpsServer->getPort();
    {
        const auto tls = client();
        ASSERT_FALSE(tls->handshakeError());
        EXPECT_EQ(tls->exchange("get / HTTP/1.1\r\n\r\n"), "");  // the server closes first
    }
    std::weak_ptr<HttpsServer> watch = httpsServer;
    httpsServer->stop();
    httpsServer.reset();
    ASSERT_TRUE(test::waitUntil([&] { return watch.expired(); }));
    httpsServer = std::make_shared<HttpsServer>(pool->next(), port, certFile, keyFile, "", &pool->get());
    httpsServer->start();
    const auto tls = client();
    ASSERT_FALSE(tls->handshakeError());
    EXPECT_EQ(tls->exchange(get("/status")), kStatusReply);
}

TEST_F(HttpsServerTest, StopEndsThePendingAcceptSilently) {
    configure();
    startServer();
    {
        const auto tls = client();
        ASSERT_FALSE(tls->handshakeError());
    }
    std::weak_ptr<HttpsServer> watch = httpsServer;
    httpsServer->stop();
    httpsServer.reset();
    // The aborted accept let go of the server.
    EXPECT_TRUE(test::waitUntil([&] { return watch.expired(); }));
    EXPECT_FALSE(logs.contains("Handle_accept error")) << logs.dump();
    EXPECT_FALSE(logs.contains("Stop accepting!")) << logs.dump();
}

// An accept that completed just before stop took effect: its client is not
// served, since closing all connections after stop would not reach it.
TEST_F(HttpsServerTest, AClientAcceptedAfterStopIsDropped) {
    configure();
    startServer();
    httpsServer->stop();  // returns once the cancel has run
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls);
    auto connection = std::make_shared<transport::Connection>(
        std::make_shared<transport::SSLTransport>(pool->next(), tls, true, nullptr, ""), true, 8192, 8192,
        std::make_shared<HttpProcessorWOLProxy>());
    connection->init();
    test::runOn(*serverIo, [&] { httpsServer->handle_accept(connection, error_code()); });
    EXPECT_EQ(connection.use_count(), 1) << "neither listed nor started";
    EXPECT_FALSE(logs.contains("Accepted connection from client")) << logs.dump();
    std::weak_ptr<HttpsServer> watch = httpsServer;
    httpsServer.reset();
    EXPECT_TRUE(test::waitUntil([&] { return watch.expired(); })) << "no accept was started";
}

// What an accept error does to the accept loop. Errors of the one connection
// being accepted let the server accept the next client at once; a shortage
// of descriptors or memory makes it wait briefly and try again; only errors of
// the listening socket itself end the loop.
TEST_F(HttpsServerTest, AcceptErrorsEndTheLoopOnlyWhenTheListeningSocketFails) {
    enum class Outcome { NextClient, Retry, Stop };
    const struct {
        const char* name;
        int error;
        Outcome outcome;
    } rows[] = {
        {"network down", ENETDOWN, Outcome::NextClient},
        {"protocol error", EPROTO, Outcome::NextClient},
        {"protocol not available", ENOPROTOOPT, Outcome::NextClient},
        {"host down", EHOSTDOWN, Outcome::NextClient},
        {"machine not on the network", ENONET, Outcome::NextClient},
        {"host unreachable", EHOSTUNREACH, Outcome::NextClient},
        {"operation not supported", EOPNOTSUPP, Outcome::NextClient},
        {"network unreachable", ENETUNREACH, Outcome::NextClient},
        {"refused by a firewall rule", EPERM, Outcome::NextClient},
        {"connection aborted", ECONNABORTED, Outcome::NextClient},
        {"too many open files", EMFILE, Outcome::Retry},
        {"too many open files in the system", ENFILE, Outcome::Retry},
        {"no buffer space", ENOBUFS, Outcome::Retry},
        {"no memory", ENOMEM, Outcome::Retry},
        {"bad descriptor", EBADF, Outcome::Stop},
        {"not a socket", ENOTSOCK, Outcome::Stop},
        {"not listening", EINVAL, Outcome::Stop},
    };
    configure();
    for (const auto& row : rows) {
        logs.clear();
        startServer(false);
        const error_code ec(row.error, boost::system::system_category());
        test::runOn(*serverIo, [&] { httpsServer->handle_accept(nullptr, ec); });
        const std::string text = "Handle_accept error. Error was: '" + ec.message() + "'. ";
        const std::map<Outcome, std::pair<log4cplus::LogLevel, std::string>> lines = {
            {Outcome::NextClient, {log4cplus::WARN_LOG_LEVEL, text + "Accepting the next client."}},
            {Outcome::Retry, {log4cplus::WARN_LOG_LEVEL, text + "Retrying every 100 ms until a client is accepted."}},
            {Outcome::Stop, {log4cplus::FATAL_LOG_LEVEL, text + "Stop accepting!"}},
        };
        const auto& [level, line] = lines.at(row.outcome);
        EXPECT_EQ(logs.count(level, line), 1u) << row.name << "\n" << logs.dump();
        EXPECT_EQ(logs.matching("Handle_accept error").size(), 1u) << row.name << "\n" << logs.dump();
        std::weak_ptr<HttpsServer> watch = httpsServer;
        if (row.outcome != Outcome::Stop) {
            const auto tls = client();
            ASSERT_FALSE(tls->handshakeError()) << row.name;
            EXPECT_EQ(tls->exchange(get("/status")), kStatusReply) << row.name;
            httpsServer->stop();
        }
        // Without a pending accept or retry nothing holds the server any more.
        httpsServer.reset();
        EXPECT_TRUE(test::waitUntil([&] { return watch.expired(); })) << row.name;
    }
}

// A shortage of descriptors usually lasts for many retries: it is reported
// once, and again only after a client has been accepted in between.
TEST_F(HttpsServerTest, AShortageOfDescriptorsIsReportedOncePerEpisode) {
    configure();
    startServer(false);
    const auto fail = [&](int error) {
        httpsServer->handle_accept(nullptr, {error, boost::system::system_category()});
    };
    test::runOn(*serverIo, [&] {
        fail(EMFILE);
        fail(ENFILE);
        fail(EMFILE);
    });
    const std::string retrying = "Retrying every 100 ms until a client is accepted.";
    EXPECT_EQ(logs.matching(retrying).size(), 1u) << logs.dump();
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, retrying), 1u) << logs.dump();
    EXPECT_TRUE(logs.contains(error_code(EMFILE, boost::system::system_category()).message())) << logs.dump();
    {
        const auto tls = client();
        ASSERT_FALSE(tls->handshakeError());
        EXPECT_EQ(tls->exchange(get("/status")), kStatusReply);
    }
    test::runOn(*serverIo, [&] { fail(ENOMEM); });
    EXPECT_EQ(logs.matching(retrying).size(), 2u) << logs.dump();
    const auto tls = client();
    ASSERT_FALSE(tls->handshakeError());
    EXPECT_EQ(tls->exchange(get("/status")), kStatusReply);
}

// While as many handshakes as allowed are in progress, every new connection is
// closed at once, before any handshake work, with one warning for the whole
// episode, and the accept loop goes on; once the handshakes have ended, new
// clients are served again.
TEST_F(HttpsServerTest, ClosesNewConnectionsWhileTooManyHandshakesAreInProgress) {
    startBoundedServer([](HttpsServer& server) { server.setMaxHandshakesInProgress(2); });
    boost::asio::io_context io;
    auto silent = silentClients(io, "127.0.0.1", 2);
    for (int i = 0; i < 2; ++i) {
        expectClosedBeforeAnyTlsWork(io, "127.0.0.1", "connection " + std::to_string(i));
    }
    const std::string refusal = "Too many TLS handshakes in progress (2): closing the connection from client '";
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, refusal), 1u) << logs.dump();
    EXPECT_EQ(logs.count(log4cplus::DEBUG_LOG_LEVEL, refusal), 1u) << logs.dump();
    EXPECT_EQ(logs.matching("Accepted connection from client").size(), 2u) << logs.dump();

    silent.clear();  // their handshakes end
    EXPECT_TRUE(test::waitUntil([&] {
        const auto tls = client();
        return !tls->handshakeError() && tls->exchange(get("/status")) == kStatusReply;
    })) << logs.dump();
}

// Once half the handshakes allowed are in progress, one client may hold only
// its share of them, so that it cannot lock the others out by filling the
// overall bound: its further connections are closed at once, with one
// warning while it holds handshakes, the others are served meanwhile, and it
// is served again once its handshakes have ended.
TEST_F(HttpsServerTest, ClosesNewConnectionsOfAClientBeyondItsShareOfHandshakes) {
    startBoundedServer([](HttpsServer& server) {
        server.setMaxHandshakesInProgress(4);
        server.setMaxHandshakesPerClient(2);
    });
    boost::asio::io_context io;
    auto silent = silentClients(io, "127.0.0.1", 2);
    expectClosedBeforeAnyTlsWork(io, "127.0.0.1", "third connection");
    expectClosedBeforeAnyTlsWork(io, "127.0.0.1", "fourth connection");
    {
        test::TlsClient other(connectFrom(io, "127.0.0.2"), &authority);
        ASSERT_FALSE(other.handshakeError());
        EXPECT_EQ(other.exchange(get("/status")), kStatusReply);
    }
    // The IPv4-mapped address that the dual-stack socket reports counts as the IPv4 one.
    const std::string refusal =
        "Too many TLS handshakes in progress from client '127.0.0.1' (2 per client while 2 or "
        "more are in progress): closing its connection from port ";
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, refusal), 1u) << logs.dump();
    EXPECT_EQ(logs.count(log4cplus::DEBUG_LOG_LEVEL, refusal), 1u) << logs.dump();

    silent.clear();  // their handshakes end
    EXPECT_TRUE(test::waitUntil([&] {
        const auto tls = client();
        return !tls->handshakeError() && tls->exchange(get("/status")) == kStatusReply;
    })) << logs.dump();
}

// A lone client, or many users behind one address, is not held to its share
// on an idle server: a burst of handshakes past the share, all in progress at
// once, is served whole while they stay below half the bound.
TEST_F(HttpsServerTest, ServesABurstPastTheShareOfHandshakesFromOneClientBelowHalfTheBound) {
    startBoundedServer([](HttpsServer& server) {
        server.setMaxHandshakesInProgress(8);
        server.setMaxHandshakesPerClient(2);
    });
    boost::asio::io_context io;
    auto burst = silentClients(io, "127.0.0.1", 4);
    expectClosedBeforeAnyTlsWork(io, "127.0.0.1", "connection at half the bound");
    for (auto& socket : burst) {
        test::TlsClient tls(std::move(socket), &authority);
        ASSERT_FALSE(tls.handshakeError());
        EXPECT_EQ(tls.exchange(get("/status")), kStatusReply);
    }
    EXPECT_EQ(logs.matching("Too many TLS handshakes in progress from client '127.0.0.1'").size(), 1u) << logs.dump();
}

// Open connections have a bound, and from half of it on a client's share:
// one client may open past its share on an idle server, but once half are
// open its new connection is closed at once while others are still served,
// and at the bound everyone's is, each with one warning per episode. The
// connections a client has are never closed for it, and a connection that
// closes makes room.
TEST_F(HttpsServerTest, BoundsOpenConnectionsAndAClientsShareOfThem) {
    startBoundedServer([](HttpsServer& server) {
        server.setMaxOpenConnections(6);
        server.setMaxOpenConnectionsPerClient(2);
    });
    boost::asio::io_context io;
    std::vector<std::unique_ptr<test::TlsClient>> open;
    const auto openFrom = [&](const char* source) {
        open.push_back(std::make_unique<test::TlsClient>(connectFrom(io, source), &authority));
        return !open.back()->handshakeError() && open.back()->exchange(get("/status")) == kStatusReply;
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(openFrom("127.0.0.1")) << "connection " << i << " below half the bound";
    }
    expectClosedBeforeAnyTlsWork(io, "127.0.0.1", "fourth connection of the first client");
    expectClosedBeforeAnyTlsWork(io, "127.0.0.1", "fifth connection of the first client");
    EXPECT_TRUE(openFrom("127.0.0.2")) << "another client";
    EXPECT_TRUE(openFrom("127.0.0.3")) << "a third client";
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(open[i]->exchange(get("/status")), kStatusReply) << "the first client's connection " << i;
    }
    const std::string share =
        "Too many open connections from client '127.0.0.1' (2 per client while 3 or more are "
        "open): closing its connection from port ";
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, share), 1u) << logs.dump();
    EXPECT_EQ(logs.count(log4cplus::DEBUG_LOG_LEVEL, share), 1u) << logs.dump();

    EXPECT_TRUE(openFrom("127.0.0.4")) << "the sixth connection";
    expectClosedBeforeAnyTlsWork(io, "127.0.0.5", "a new client at the bound");
    expectClosedBeforeAnyTlsWork(io, "127.0.0.5", "again at the bound");
    const std::string bound = "Too many open connections (6): closing the connection from client '::ffff:127.0.0.5:";
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, bound), 1u) << logs.dump();
    EXPECT_EQ(logs.count(log4cplus::DEBUG_LOG_LEVEL, bound), 1u) << logs.dump();

    open.front().reset();  // the server sees it end and closes it
    EXPECT_TRUE(test::waitUntil([&] {
        test::TlsClient tls(connectFrom(io, "127.0.0.5"), &authority);
        return !tls.handshakeError() && tls.exchange(get("/status")) == kStatusReply;
    })) << logs.dump();
}

// End to end: a TLS client wakes a machine. The magic packets are broadcast
// inside a network namespace of the test's own.
TEST_F(HttpsServerTest, WakesAMachineEndToEnd) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    boost::asio::io_context io;
    ip::udp::socket receiver(io, ip::udp::endpoint(ip::address_v4::any(), 0));
    configure([&](ServerConfig& config) { config.setWolPort(receiver.local_endpoint().port()); });
    ASSERT_TRUE(context().init());  // loads that configuration, starts the Wake-on-LAN manager and its threads
    logs.detach();                  // the configuration's logging section replaced the appenders
    logs.attach();
    startServer();

    const std::string mac = "00:1A:2B:3C:4D:5E";
    const std::string password = "5E:C2:E7:0F:A1:B2";
    const std::string packet = magicPacket(std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6));
    const struct {
        const char* name;
        std::string path;
        std::string datagram;
    } rows[] = {
        {"MAC only", "/v1/sendWOL/" + utils::base64UrlEncode(mac), packet},
        {"MAC padded", "/v1/sendWOL/" + utils::base64UrlEncode(mac) + "=", packet},
        {"prefix in capitals", "/V1/SENDWOL/" + utils::base64UrlEncode(mac), packet},
        {"MAC and SecureOn password",
         "/v1/sendWOL/" + utils::base64UrlEncode(mac) + "/" + utils::base64UrlEncode(password),
         packet + "\x5e\xc2\xe7\x0f\xa1\xb2"},
    };
    const auto tls = client();
    ASSERT_FALSE(tls->handshakeError());
    for (const auto& row : rows) {
        EXPECT_EQ(tls->exchange(get(row.path)), kEmptyOk) << row.name;
        EXPECT_EQ(test::receiveDatagram(io, receiver), row.datagram) << row.name;
    }
    for (const auto& event : logs.events()) {
        EXPECT_EQ(event.message.find(utils::base64UrlEncode(password)), std::string::npos) << event.message;
        EXPECT_EQ(event.message.find("5E:C2"), std::string::npos) << event.message;
    }
    context().cleanup();
}

// Each part of MAC and password used to be read as far as it looked like a
// number and cut to a byte, so a typo was answered 200 and woke another
// machine, or none. A part that reads whole as a hex number from 0 to 255
// reads as before; any other part is a text in the wrong format.
TEST_F(HttpsServerTest, WakesOnlyForTextsOfSixHexBytes) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    boost::asio::io_context io;
    ip::udp::socket receiver(io, ip::udp::endpoint(ip::address_v4::any(), 0));
    configure([&](ServerConfig& config) { config.setWolPort(receiver.local_endpoint().port()); });
    ASSERT_TRUE(context().init());
    logs.detach();  // the configuration's logging section replaced the appenders
    logs.attach();
    startServer();

    const char* macWarning = "Cannot send WOL Packet, MAC address in wrong format!";
    const char* passwordWarning = "Cannot send WOL Packet, SecureOn password address in wrong format!";
    const std::string good = "02:00:5E:10:a0:0b";
    const std::string goodBytes("\x02\x00\x5e\x10\xa0\x0b", 6);
    const struct {
        const char* name;
        std::string mac;
        std::string password;
        std::optional<std::string> datagram;  // nothing: 500 and the warning
        const char* warning;
    } rows[] = {
        {"upper case", "AA:BB:CC:DD:EE:FF", "", magicPacket("\xaa\xbb\xcc\xdd\xee\xff"), nullptr},
        {"lower case", "aa:bb:cc:dd:ee:ff", "", magicPacket("\xaa\xbb\xcc\xdd\xee\xff"), nullptr},
        {"one-digit parts", "1:2:a:B:0:f", "", magicPacket(std::string("\x01\x02\x0a\x0b\x00\x0f", 6)), nullptr},
        {"password of both cases and widths", good, "5e:C2:7:0F:a1:B",
         magicPacket(goodBytes, std::string("\x5e\xc2\x07\x0f\xa1\x0b", 6)), nullptr},
        {"letter beyond f", "aa:bb:cc:dd:ee:gg", "", std::nullopt, macWarning},
        {"digit, then a letter beyond f", "fg:bb:cc:dd:ee:ff", "", std::nullopt, macWarning},
        {"negative", "aa:bb:-1:dd:ee:ff", "", std::nullopt, macWarning},
        {"beyond a byte", "aa:bb:cc:1ff:ee:ff", "", std::nullopt, macWarning},
        {"prefix without digits", "aa:0x:cc:dd:ee:ff", "", std::nullopt, macWarning},
        {"prefix, sign and leading space", "aa:0x1A:+c: d:ee:ff", "",
         magicPacket(std::string("\xaa\x1a\x0c\x0d\xee\xff", 6)), nullptr},
        {"empty part", "aa:bb::dd:ee:ff", "", std::nullopt, macWarning},
        {"space inside", "aa:bb:cc:dd:F F:ff", "", std::nullopt, macWarning},
        {"space after", "aa:bb:cc:dd:ee:ff ", "", std::nullopt, macWarning},
        {"password part beyond hex", good, "0Z:c2:e7:0f:a1:b2", std::nullopt, passwordWarning},
        {"password part beyond a byte", good, "5e:c2:e7:0f:a1:b2c", std::nullopt, passwordWarning},
        {"password with an empty part", good, "5e:c2::0f:a1:b2", std::nullopt, passwordWarning},
    };
    const auto path = [](const std::string& mac, const std::string& password) {
        return "/v1/sendWOL/" + utils::base64UrlEncode(mac) +
               (password.empty() ? "" : "/" + utils::base64UrlEncode(password));
    };
    const auto tls = client();
    ASSERT_FALSE(tls->handshakeError());
    for (const auto& row : rows) {
        logs.clear();
        if (row.datagram) {
            EXPECT_EQ(tls->exchange(get(path(row.mac, row.password))), kEmptyOk) << row.name;
            EXPECT_EQ(test::receiveDatagram(io, receiver), *row.datagram) << row.name;
            continue;
        }
        EXPECT_EQ(tls->exchange(get(path(row.mac, row.password))), kFailed) << row.name;
        EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, row.warning), 1u) << row.name << "\n" << logs.dump();
        // Packets leave in order: the next one to arrive is this good one's, so the row sent none.
        EXPECT_EQ(tls->exchange(get(path(good, ""))), kEmptyOk) << row.name;
        EXPECT_EQ(test::receiveDatagram(io, receiver), magicPacket(goodBytes)) << row.name;
        for (const auto& event : logs.events()) {
            EXPECT_TRUE(row.password.empty() || event.message.find(row.password.substr(0, 5)) == std::string::npos)
                << event.message;
        }
    }
    context().cleanup();
}

}  // namespace
}  // namespace quenmark::http
