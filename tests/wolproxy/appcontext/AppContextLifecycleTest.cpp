#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/LogCapture.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestCertificate.hpp"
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
    EXPECT_TRUE(context().getWolManager().wakeOnLan("AA:BB:CC:DD:EE:FF", ""));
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
    // Writes to files beyond 0 bytes fail with EFBIG, as on a full disk.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    const rlimit noWrites{0, previous.rlim_max};
    StderrPipe stderrPipe;
    ::setrlimit(RLIMIT_FSIZE, &noWrites);
    const bool result = context().init();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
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
    EXPECT_EQ(context().getErrorMessage(), "") << "event 102 then carries an empty text";
}

TEST_F(AppContextLifecycleTest, InitFailsWhenTheCertificateIsUnusable) {
    root.writeFile(std::string(kConfigFolder) + AppContextOrvoWolProxy::kCertificateFileName, "no certificate");
    root.writeFile(std::string(kConfigFolder) + AppContextOrvoWolProxy::kKeyFileName, "no key");
    std::string errors;
    EXPECT_FALSE(initCapturingErrors(errors));
    EXPECT_EQ(logs.count(log4cplus::FATAL_LOG_LEVEL, "checkAndInitCertificate failed, this should never happen!"), 1u)
        << logs.dump();
    EXPECT_FALSE(context().getWolManager().wakeOnLan("AA:BB:CC:DD:EE:FF", "")) << "no broadcast client was made";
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
    EXPECT_FALSE(context().getWolManager().wakeOnLan("AA:BB:CC:DD:EE:FF", ""));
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

}  // namespace
}  // namespace quenmark::pelorvowebservices
