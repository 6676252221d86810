#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/FileSizeLimit.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/NetworkNamespace.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestCertificate.hpp"
#include "tests/support/TestWait.hpp"
#include "tests/support/TlsClient.hpp"
#include "wolproxy/include/appcontext/AppContextOrvoWolProxy.hpp"

namespace quenmark::pelorvowebservices {
namespace {

constexpr const char* kConfigFolder = "var/lib/Quenmark/OrvoWOLProxy/";
constexpr const char* kConfigFile = "var/lib/Quenmark/OrvoWOLProxy/OrvoWOLProxy.cfg";

AppContextOrvoWolProxy& context() { return AppContextOrvoWolProxy::instance(); }

// A fresh machine root. The capture listens on the context's own logger,
// because loading the configuration replaces the root logger's appenders.
class AppContextLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.writeFile("etc/os-release", "PRETTY_NAME=\"Debian Test\"\n");
        context();
        logs.attach("appcontext");
    }
    void TearDown() override { logs.detach(); }

    // A small certificate in the default files, so that init need not make an RSA key.
    void writeCertificate() const {
        boost::filesystem::create_directories(root.file(kConfigFolder));
        test::TestCertificate::selfSigned().writePemFiles(
            root.file(std::string(kConfigFolder) + AppContextOrvoWolProxy::kKeyFileName),
            root.file(std::string(kConfigFolder) + AppContextOrvoWolProxy::kCertificateFileName));
    }
    bool initCapturingErrors(std::string& errors) {
        testing::internal::CaptureStderr();
        const bool result = context().init();
        errors = testing::internal::GetCapturedStderr();
        return result;
    }

    test::TempRoot root;
    test::LogCapture logs;
};

TEST_F(AppContextLifecycleTest, InitCreatesTheConfigurationAndPreparesEverything) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();  // the packet below is broadcast
    writeCertificate();
    std::string errors;
    ASSERT_TRUE(initCapturingErrors(errors)) << errors << logs.dump();
    EXPECT_TRUE(root.readFile(kConfigFile)) << "the standard configuration is saved";
    ASSERT_TRUE(context().getServerConfig());
    EXPECT_EQ(context().getPort(), 1444);
    EXPECT_EQ(
        logs.count(log4cplus::INFO_LOG_LEVEL, "Orvo Wake On Lan Proxy 1.3.1490.0 (61f0caaa) Running on Debian Test"),
        1u)
        << logs.dump();
    EXPECT_NE(context().getCertManager().getTrustedStore(), nullptr);
    EXPECT_NE(context().getCertificateText().find("BEGIN CERTIFICATE"), std::string::npos);
    // The Wake-on-LAN manager has its client: a packet is queued.
    EXPECT_EQ(context().getWolManager().wakeOnLan("AA:BB:CC:DD:EE:FF", ""),
              orvogateway::WolManager::SendResult::Queued);
}

TEST_F(AppContextLifecycleTest, InitWritesTheStartupSettingsAtDebug) {
    writeCertificate();
    root.writeFile(kConfigFile,
                   "<server version=\"1\"><port>1444</port><config><logging><logLevel>10000</logLevel></logging>"
                   "</config></server>");
    std::string errors;
    ASSERT_TRUE(initCapturingErrors(errors)) << errors << logs.dump();
    const std::string folder = root.file(kConfigFolder);
    for (const std::string& line :
         {"Config directory:     " + folder, "Sysconfig directory:  " + folder, "Data directory:       " + folder,
          "Log directory:        " + folder + "log/", std::string("Using http read limitation: true"),
          std::string("http head read limit set to: 49152"), std::string("http payload read limit set to: 20971520"),
          std::string("Using openssl cipher string 'ALL:+HIGH:!EXPORT:!LOW:!MEDIUM:@SECLEVEL=1'")}) {
        EXPECT_EQ(logs.count(log4cplus::DEBUG_LOG_LEVEL, line), 1u) << line << "\n" << logs.dump();
    }
    // Every client takes a descriptor: the soft limit goes up to the hard one.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    EXPECT_EQ(logs.count(log4cplus::DEBUG_LOG_LEVEL, " raised to the hard limit " + std::to_string(limit.rlim_max)), 1u)
        << logs.dump();
}

// Standard error read through a pipe, which a file size limit does not affect
// (gtest's own capture writes to a file).
class StderrPipe {
public:
    StderrPipe() {
        if (::pipe(ends) != 0) {
            throw std::runtime_error("pipe");
        }
        savedStderr = ::dup(STDERR_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
    }
    ~StderrPipe() { restore(); }
    StderrPipe(const StderrPipe&) = delete;
    StderrPipe& operator=(const StderrPipe&) = delete;

    // Restores standard error and returns what was written (less than a pipe's buffer).
    std::string take() {
        restore();
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    void restore() {
        if (savedStderr < 0) {
            return;
        }
        ::dup2(savedStderr, STDERR_FILENO);
        ::close(savedStderr);
        ::close(ends[1]);
        savedStderr = -1;
    }

    int ends[2] = {-1, -1};
    int savedStderr = -1;
};

TEST_F(AppContextLifecycleTest, InitFailsWhenTheConfigurationCannotBeSaved) {
    StderrPipe stderrPipe;
    bool result = true;
    {
        // Writes to files beyond 0 bytes fail with EFBIG, as on a full disk.
        const test::FileSizeLimit noWrites(0);
        result = context().init();
    }
    const std::string errors = stderrPipe.take();
    EXPECT_FALSE(result);
    EXPECT_EQ(errors, "Error while saving webserver-config from file '" + root.file(kConfigFile) + "'\n");
    EXPECT_FALSE(root.readFile(kConfigFile));
}

TEST_F(AppContextLifecycleTest, InitFailsOnAConfigurationThatDoesNotLoad) {
    root.writeFile(kConfigFile, "<server version=\"1\"><port>70000</port></server>");
    std::string errors;
    EXPECT_FALSE(initCapturingErrors(errors));
    EXPECT_EQ(errors, "Error while loading webserver-config from file '" + root.file(kConfigFile) + "'\n");
    // Event 102 carries the reason that the log gives.
    const std::string reason = "Got exception while reading file '" + root.file(kConfigFile) +
                               "' Exception was :element 'server.port' holds '70000', which is not a number from 0 "
                               "to 65535";
    EXPECT_EQ(context().getErrorMessage(), reason);
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, reason), 1u) << logs.dump();
}

TEST_F(AppContextLifecycleTest, InitFailsWhenTheCertificateIsUnusable) {
    root.writeFile(std::string(kConfigFolder) + AppContextOrvoWolProxy::kCertificateFileName, "no certificate");
    root.writeFile(std::string(kConfigFolder) + AppContextOrvoWolProxy::kKeyFileName, "no key");
    std::string errors;
    EXPECT_FALSE(initCapturingErrors(errors));
    EXPECT_EQ(logs.count(log4cplus::FATAL_LOG_LEVEL, "checkAndInitCertificate failed, this should never happen!"), 1u)
        << logs.dump();
    EXPECT_EQ(context().getWolManager().wakeOnLan("AA:BB:CC:DD:EE:FF", ""), orvogateway::WolManager::SendResult::Failed)
        << "no broadcast client was made";
}

TEST_F(AppContextLifecycleTest, InitFailsWithoutTheApplicationDataFolder) {
    boost::filesystem::remove_all(root.file("var"));
    std::string errors;
    EXPECT_FALSE(initCapturingErrors(errors));
    EXPECT_NE(errors.find("SHGetFolderPathW for CSIDL_COMMON_APPDATA failed!"), std::string::npos) << errors;
}

TEST_F(AppContextLifecycleTest, CleanupReleasesTheBroadcastClientAndTheTrustStore) {
    writeCertificate();
    std::string errors;
    ASSERT_TRUE(initCapturingErrors(errors)) << errors << logs.dump();
    context().cleanup();
    EXPECT_EQ(context().getWolManager().wakeOnLan("AA:BB:CC:DD:EE:FF", ""),
              orvogateway::WolManager::SendResult::Failed);
    EXPECT_EQ(context().getCertManager().getTrustedStore(), nullptr);
}

// The context is destroyed at process exit with its I/O threads running; the
// destructor must join them before it releases OpenSSL and logging.
TEST_F(AppContextLifecycleTest, ProcessExitWithRunningIoThreadsEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    writeCertificate();
    EXPECT_EXIT(
        {
            if (!context().init()) {
                std::_Exit(3);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// ---- the HTTPS server ----

using Status = AppContextOrvoWolProxy::ServerStatus;

bool serving(const std::uint16_t port) { return test::httpsGet(port, "/status").status == 200; }

// An initialised context whose configuration names a free port.
class ServerLifecycleTest : public AppContextLifecycleTest {
protected:
    void SetUp() override {
        AppContextLifecycleTest::SetUp();
        writeCertificate();
        root.writeFile(kConfigFile, "<server version=\"1\"><port>" + std::to_string(port) + "</port></server>");
        std::string errors;
        ASSERT_TRUE(initCapturingErrors(errors)) << errors << logs.dump();
    }

    // Stops like the service does, so that the I/O threads end at exit
    // without the pool's 10-second watchdog.
    void TearDown() override {
        context().stopServer();
        context().closeAllConnections();
        context().cleanup();
        AppContextLifecycleTest::TearDown();
    }

    std::string file(const char* name) const { return root.file(std::string(kConfigFolder) + name); }

    const std::uint16_t port = test::freePort();
};

TEST_F(ServerLifecycleTest, StartedServerServesUntilStopped) {
    ASSERT_EQ(context().startServer(), Status::Running) << logs.dump();
    EXPECT_EQ(logs.count(log4cplus::INFO_LOG_LEVEL, "Https server starting on port '" + std::to_string(port) + "' ..."),
              1u)
        << logs.dump();
    EXPECT_TRUE(serving(port));
    EXPECT_EQ(context().stopServer(), static_cast<int>(Status::Stopped));
    EXPECT_EQ(logs.count(log4cplus::INFO_LOG_LEVEL, "Wake On Lan Proxy server stopping ..."), 1u);
    EXPECT_TRUE(test::waitUntil([&] { return test::TlsClient("127.0.0.1", port).handshakeError().failed(); }))
        << "the released server no longer listens";
}

TEST_F(ServerLifecycleTest, PortInUseFailsWithTheBindingMessage) {
    boost::asio::io_context io;
    const boost::asio::ip::tcp::acceptor occupant(io, {boost::asio::ip::tcp::v6(), port});
    EXPECT_EQ(context().startServer(), Status::Failed);
    const std::string message = "Error binding to port " + std::to_string(port);
    EXPECT_EQ(context().getErrorMessage(), message);
    EXPECT_EQ(logs.count(log4cplus::FATAL_LOG_LEVEL,
                         "Exception in server thread caught, exiting server. Exception was : " + message),
              1u)
        << logs.dump();
    // Without a server, stopping leaves the status as it was.
    EXPECT_EQ(context().stopServer(), static_cast<int>(Status::Failed));
}

TEST_F(ServerLifecycleTest, UnusableCertificateFailsWithItsText) {
    root.writeFile(std::string(kConfigFolder) + AppContextOrvoWolProxy::kCertificateFileName, "gone bad");
    EXPECT_EQ(context().startServer(), Status::Failed);
    EXPECT_FALSE(context().getErrorMessage().empty());
    EXPECT_EQ(
        logs.count(log4cplus::FATAL_LOG_LEVEL,
                   "Exception in server thread caught, exiting server. Exception was : " + context().getErrorMessage()),
        1u)
        << logs.dump();
}

TEST_F(ServerLifecycleTest, CertificateOverrideWithoutKeyAborts) {
    context().setCertificateFile(file(AppContextOrvoWolProxy::kCertificateFileName));
    EXPECT_EQ(context().startServer(), Status::Aborted);
    EXPECT_EQ(logs.count(log4cplus::FATAL_LOG_LEVEL, "Missing key for certificate, cannot start without key!"), 1u);
    EXPECT_TRUE(test::TlsClient("127.0.0.1", port).handshakeError());
}

TEST_F(ServerLifecycleTest, OverridesTakePrecedenceAndAreLogged) {
    const std::uint16_t overridingPort = test::freePort();
    const std::string certificate = root.file("override-cert.pem");
    const std::string key = root.file("override-key.pem");
    test::TestCertificate::selfSigned().writePemFiles(key, certificate);
    context().setPortParameter(overridingPort);
    context().setCertificateFile(certificate);
    context().setKeyFile(key);
    ASSERT_EQ(context().startServer(), Status::Running) << logs.dump();
    EXPECT_TRUE(serving(overridingPort));
    for (const std::string& line :
         {"using port '" + std::to_string(overridingPort) + "' set per parameter, port will not be configurable!",
          "using certificate file '" + certificate + "' set per parameter, certificate will not be configurable!",
          "using key file '" + key + "' set per parameter, certificate will not be configurable!"}) {
        EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, line), 1u) << line << "\n" << logs.dump();
    }
}

TEST_F(ServerLifecycleTest, CloseAllConnectionsEndsEveryOpenConnection) {
    ASSERT_EQ(context().startServer(), Status::Running) << logs.dump();
    test::TlsClient first("127.0.0.1", port);
    test::TlsClient second("127.0.0.1", port);
    // A served request shows the connection is registered.
    ASSERT_EQ(first.get("/status").status, 200);
    ASSERT_EQ(second.get("/status").status, 200);
    context().closeAllConnections();
    EXPECT_TRUE(first.closedByServer());
    EXPECT_TRUE(second.closedByServer());
    EXPECT_TRUE(serving(port)) << "the server itself goes on accepting";
}

// The cancel must run on the server's own context; posted anywhere else it
// would never run while the log still says the server stopped listening.
TEST_F(ServerLifecycleTest, StopListenStopsAcceptingButKeepsOpenConnections) {
    ASSERT_EQ(context().startServer(), Status::Running) << logs.dump();
    test::TlsClient open("127.0.0.1", port);
    ASSERT_EQ(open.get("/status").status, 200);
    context().stopListen();
    EXPECT_EQ(logs.count(log4cplus::INFO_LOG_LEVEL, "Wake On Lan Proxy server stopping listening ..."), 1u);
    EXPECT_EQ(logs.count(log4cplus::INFO_LOG_LEVEL, "Wake On Lan Proxy server stopped listening."), 1u);
    EXPECT_TRUE(test::TlsClient("127.0.0.1", port).handshakeError()) << "a new client is not served";
    EXPECT_EQ(open.get("/status").status, 200);
}

// The new server binds the same port, which the old one frees only once its
// cancel has run on its own context.
TEST_F(ServerLifecycleTest, RestartServerAsyncStartsANewServer) {
    ASSERT_EQ(context().startServer(), Status::Running) << logs.dump();
    context().restartServerAsync();
    EXPECT_TRUE(test::waitUntil([&] {
        return logs.count(log4cplus::INFO_LOG_LEVEL, "Https server starting on port") == 2;
    })) << logs.dump();
    EXPECT_EQ(logs.count(log4cplus::INFO_LOG_LEVEL, "Wake On Lan Proxy server stopping ..."), 1u);
    EXPECT_TRUE(test::waitUntil([&] { return serving(port); })) << logs.dump();
    EXPECT_EQ(logs.count(log4cplus::FATAL_LOG_LEVEL, "Exception in server thread caught"), 0u) << logs.dump();
}

// The process may end right after a restart was requested: the destructor
// waits for the restart before it releases the pool, logging and OpenSSL,
// which the restart uses. The new server fails on its certificate, so that
// no listener keeps the I/O threads busy at exit.
TEST_F(ServerLifecycleTest, ProcessExitRightAfterARestartRequestEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (context().startServer() != Status::Running) {
                std::_Exit(3);
            }
            root.writeFile(std::string(kConfigFolder) + AppContextOrvoWolProxy::kCertificateFileName, "gone bad");
            context().restartServerAsync();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quenmark::pelorvowebservices
