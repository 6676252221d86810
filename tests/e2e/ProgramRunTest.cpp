#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "common/utils/StringUtils.hpp"
#include "tests/e2e/E2eSupport.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/NetworkNamespace.hpp"
#include "tests/support/NotifySocket.hpp"
#include "tests/support/TlsClient.hpp"

namespace quenmark::test {
namespace {

namespace ip = boost::asio::ip;

// The first start makes an RSA-4096 key, which may take a while.
constexpr auto kFirstStartWait = std::chrono::seconds(90);

constexpr const char* kStartedEvent =
    "SUCCESS category=1 id=100: Orvo Wake On Lane Proxy service has been successfully started.";
constexpr const char* kStoppedEvent =
    "SUCCESS category=1 id=101: Orvo Wake On Lane Proxy service has been successfully shutdown.";
constexpr const char* kFailedEvent =
    "ERROR category=1 id=102: Orvo Wake On Lane Proxy has failed to start. Error was: ";

std::string magicPacket(const std::string& mac, const std::string& password = "") {
    std::string packet(6, '\xFF');
    for (int copy = 0; copy < 16; ++copy) {
        packet += mac;
    }
    return packet + password;
}

std::string base64Url(const std::string& text) { return utils::base64UrlEncode(text); }

// Raises this process's soft descriptor limit to its hard limit (children
// inherit it) and returns the new soft limit.
std::size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<std::size_t>(limit.rlim_cur);
}

// A port nothing listens on in this (private) network namespace.
std::uint16_t freeTcpPort() {
    boost::asio::io_context io;
    ip::tcp::acceptor probe(io, ip::tcp::endpoint(ip::tcp::v4(), 0));
    return probe.local_endpoint().port();
}

// Each test runs the service in a private network namespace, entered at the
// start of the test body before any thread exists; the child inherits it.
// A UDP receiver on the wolPort stands for the machines to wake.
class ProgramRunTest : public E2eTest {
protected:
    // Picks the ports and writes the configuration (and, unless the test pays
    // for the real key, a small certificate).
    void prepare(const bool withTestCertificate = true) {
        wolReceiver.emplace(io, ip::udp::endpoint(ip::address_v4::any(), 0));
        port = freeTcpPort();
        writeConfig(port, wolReceiver->local_endpoint().port());
        if (withTestCertificate) {
            writeTestCertificate();
        }
    }

    // Waits until "/status" answers, or the child ends, or time runs out.
    ::testing::AssertionResult waitUntilServing(ChildProcess& child,
                                                const std::chrono::milliseconds timeout = kMaxTestWait) {
        const bool serving =
            waitUntil([&] { return !child.running() || httpsGet(port, "/status").status == 200; }, timeout);
        if (serving && child.running()) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the service does not serve on port " << port << "\n" << child.output();
    }

    // Index of the first event-log line that contains text, or -1.
    int eventLine(const std::string& text) const {
        const auto lines = eventLogLines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    std::string eventLog() const { return root.readFile(kEventLogFile).value_or("<no event log>"); }

    boost::asio::io_context io;
    std::optional<ip::udp::socket> wolReceiver;
    std::uint16_t port = 0;
};

TEST_F(ProgramRunTest, InteractiveRunServesBothRoutesAndStopsOnSigint) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    prepare();
    const auto service = start({"--interactive"});
    ASSERT_TRUE(waitUntilServing(*service));

    const auto status = httpsGet(port, "/status");
    EXPECT_EQ(status.status, 200) << status.head;
    EXPECT_EQ(status.body, "1.3.1490.0");

    const std::string mac("\xAA\xBB\xCC\xDD\xEE\xFF", 6);
    const auto wake = httpsGet(port, "/v1/sendWOL/" + base64Url("AA:BB:CC:DD:EE:FF"));
    EXPECT_EQ(wake.status, 200) << wake.head;
    EXPECT_EQ(receiveDatagram(io, *wolReceiver), magicPacket(mac));

    const auto withPassword =
        httpsGet(port, "/v1/sendWOL/" + base64Url("AA:BB:CC:DD:EE:FF") + "/" + base64Url("01:02:03:04:05:06"));
    EXPECT_EQ(withPassword.status, 200) << withPassword.head;
    EXPECT_EQ(receiveDatagram(io, *wolReceiver), magicPacket(mac, std::string("\x01\x02\x03\x04\x05\x06", 6)));

    EXPECT_EQ(httpsGet(port, "/v1/sendWOL/" + base64Url("AA-BB-CC-DD-EE-FF")).status, 500);
    EXPECT_EQ(httpsGet(port, "/unknown").status, 404);

    EXPECT_EQ(eventLine(kStoppedEvent), -1) << eventLog();
    service->signal(SIGINT);
    EXPECT_EQ(service->waitForExit(), 0) << service->output();
    const int started = eventLine(kStartedEvent);
    const int stopped = eventLine(kStoppedEvent);
    EXPECT_GE(started, 0) << eventLog();
    EXPECT_GT(stopped, started) << eventLog();
    // The root names no system: each time it is asked, the service says so on a line of its own.
    const std::string errors = service->standardError();
    EXPECT_FALSE(errors.empty());
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line, "Cant get Windows Version! The error code was: '2'. Error was: No such file or directory")
            << errors;
    }
    EXPECT_EQ(errors.back(), '\n') << errors;
}

// Clients that the service takes on while it stops are closed as well, so its
// I/O threads end on their own instead of being forced after the pool's 10 s.
TEST_F(ProgramRunTest, StopsOnSigintWhileClientsKeepConnecting) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    // Each client takes a descriptor here and one in the service, which inherits the limit.
    const std::size_t clientCount = std::min<std::size_t>(2000, raiseDescriptorLimit() / 2);
    prepare();
    const auto service = start({"--interactive", "warn"});
    ASSERT_TRUE(waitUntilServing(*service, 2 * kMaxTestWait));  // generous: the machine may be busy

    boost::asio::io_context clientIo;
    std::vector<ip::tcp::socket> clients;  // kept open until the end, as silent clients
    // The service's listen backlog holds more than these, so no connect waits for it.
    std::atomic<std::size_t> connected{0};
    std::atomic<bool> serviceEnded{false};
    std::thread connecting([&] {
        while (clients.size() < clientCount && !serviceEnded) {
            ip::tcp::socket client(clientIo);
            boost::system::error_code ec;
            client.connect({ip::address_v4::loopback(), port}, ec);
            if (!ec) {
                clients.push_back(std::move(client));
                ++connected;
            }
        }
    });
    EXPECT_TRUE(waitUntil([&] { return connected >= clientCount / 2; }, 2 * kMaxTestWait));
    service->signal(SIGINT);
    // Bounded well under the 10 s after which the pool would force its threads.
    const auto exitCode = service->waitForExit();
    serviceEnded = true;
    connecting.join();

    EXPECT_EQ(exitCode, 0) << "clients connected: " << connected << "\n" << service->output();
    EXPECT_EQ(service->output().find("Not all worker threads exited on their own"), std::string::npos)
        << service->output();
    EXPECT_GT(eventLine(kStoppedEvent), eventLine(kStartedEvent)) << eventLog();
}

TEST_F(ProgramRunTest, FirstStartCreatesConfigurationCertificateKeyAndHostName) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    prepare(false);
    boost::filesystem::remove(root.file(kConfigFile));
    root.writeFile("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    // Without a configuration file the standard port is used.
    port = 1444;
    const auto service = start({"--interactive", "INFO"});
    ASSERT_TRUE(waitUntilServing(*service, kFirstStartWait));

    EXPECT_EQ(configuredPort(), 1444);
    const std::string folder = root.file(kConfigFolder);
    EXPECT_NE(root.readFile(std::string(kConfigFolder) + "OrvoWOLProxyCert.pem").value_or("").find("BEGIN CERTIFICATE"),
              std::string::npos);
    struct stat key {};
    ASSERT_EQ(::stat((folder + "OrvoWOLProxyKey.pem").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    char hostName[256] = {};
    ::gethostname(hostName, sizeof hostName - 1);
    EXPECT_EQ(root.readFile("var/lib/quenmark/registry/Software/Quenmark/OrvoWOLProxy/selfsignedCertName"),
              "REG_SZ\n" + std::string(hostName) + std::string(1, '\0'));
    EXPECT_TRUE(boost::filesystem::is_directory(folder + "log"));
    // A level on the command line logs to the console whatever the file says.
    EXPECT_NE(service->standardOutput().find("No certificate found, creating new selfsigned certificate for '" +
                                             std::string(hostName) + "' ..."),
              std::string::npos)
        << service->output();
    EXPECT_NE(service->standardOutput().find(
                  "Orvo Wake On Lan Proxy 1.3.1490.0 (61f0caaa) Running on Debian GNU/Linux 12 (bookworm)\n"),
              std::string::npos)
        << service->output();
    EXPECT_EQ(service->standardError(), "") << "a start that goes well reports no error";

    service->signal(SIGINT);
    EXPECT_EQ(service->waitForExit(), 0) << service->output();
}

TEST_F(ProgramRunTest, PortInUseFailsTheStartWithEvent102) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    prepare();
    ip::tcp::acceptor occupant(io, ip::tcp::endpoint(ip::tcp::v6(), port));
    const auto service = start({"--interactive"});
    EXPECT_EQ(service->waitForExit(), 0) << service->output();
    EXPECT_GE(eventLine(std::string(kFailedEvent) + "Error binding to port " + std::to_string(port)), 0) << eventLog();
    EXPECT_EQ(eventLine(kStartedEvent), -1) << eventLog();
}

// A configuration value that does not convert fails the start, and the
// event names the element and the value to mend.
TEST_F(ProgramRunTest, AnUnreadableSettingFailsTheStartWithItsReasonInEvent102) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    prepare();
    writeConfig(port, wolReceiver->local_endpoint().port(), "<httpMaxHeaderSize>48k</httpMaxHeaderSize>");
    const auto service = start({"--interactive"});
    EXPECT_EQ(service->waitForExit(), 0) << service->output();
    const std::string reason = "Got exception while reading file '" + root.file(kConfigFile) +
                               "' Exception was :element 'server.httpMaxHeaderSize' holds '48k', which is not a "
                               "number from 0 to 18446744073709551615";
    EXPECT_GE(eventLine(std::string(kFailedEvent) + reason), 0) << eventLog();
    EXPECT_NE(service->output().find(reason), std::string::npos) << service->output();
    EXPECT_EQ(eventLine(kStartedEvent), -1) << eventLog();
}

TEST_F(ProgramRunTest, InitFailureWritesEvent102WithAnEmptyText) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    prepare();
    // No application-data folder: the directories cannot be made, and nothing sets a message.
    boost::filesystem::remove_all(root.file("var/lib"));
    const auto service = start({"--interactive"});
    EXPECT_EQ(service->waitForExit(), 0) << service->output();
    // Only the documented line, nothing from the logging before it is set up.
    EXPECT_EQ(service->standardError(), "SHGetFolderPathW for CSIDL_COMMON_APPDATA failed! Error was: 0x2\n");
    const auto lines = eventLogLines();
    ASSERT_EQ(lines.size(), 1u) << eventLog();
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::string(kFailedEvent).size()), kFailedEvent) << lines[0];
}

// The console and every file appender off.
constexpr const char* kSilentLogging =
    "<config><logging><logLevel>40000</logLevel><console><enabled>false</enabled></console></logging></config>";

// One diagnostic run must not leave the service at TRACE for good.
TEST_F(ProgramRunTest, OneOffLogLevelAppliesToThatRunOnly) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    prepare();
    writeConfig(port, wolReceiver->local_endpoint().port(), kSilentLogging);
    const auto service = start({"--interactive", "trace"});
    ASSERT_TRUE(waitUntilServing(*service));
    EXPECT_NE(service->standardOutput().find(" TRACE - "), std::string::npos) << service->output();
    service->signal(SIGINT);
    EXPECT_EQ(service->waitForExit(), 0) << service->output();

    const auto file = root.readFile(kConfigFile).value_or("");
    EXPECT_NE(file.find("<logLevel>40000</logLevel>"), std::string::npos) << file;
    EXPECT_NE(file.find("<enabled>false</enabled>\n            </console>"), std::string::npos) << file;
}

// A path with one segment more than the route takes decodes the password into
// the MAC text; a large request used to make a log line just as large. Every
// line the service writes, at TRACE, is checked.
TEST_F(ProgramRunTest, NeitherThePasswordNorLongClientTextReachesTheLog) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    prepare();
    const auto service = start({"--interactive", "trace"});
    ASSERT_TRUE(waitUntilServing(*service));

    const std::string password = "5E:C2:E7:0F:A1:B2";
    const std::string mac = base64Url("AA:BB:CC:DD:EE:FF");
    const std::string secret = base64Url(password);
    const std::string more = base64Url("01:02:03:04:05:06");
    // The password text follows the MAC text behind one byte (unpadded), or behind a NUL byte and bits of the
    // password (padded): the MAC's last part is no byte of hex digits.
    for (const std::string& target :
         {"/v1/sendWOL/" + mac + "/" + secret + "/" + more, "/v1/sendWOL/" + mac + "/" + secret + "//",
          "/v1/sendWOL/" + mac + "=/" + secret + "=/" + more, "/v1/sendWOL/" + mac + "=/" + secret + "=//"}) {
        EXPECT_EQ(httpsGet(port, target).status, 500) << target;
    }
    const std::string longRejected = base64Url("A" + std::string(36000, ':'));
    EXPECT_EQ(httpsGet(port, "/v1/sendWOL/" + longRejected).status, 500);
    // Leading zeros keep a part's value.
    const std::string longAccepted = base64Url("AA:BB:CC:DD:EE:" + std::string(30000, '0') + "FF");
    EXPECT_EQ(httpsGet(port, "/v1/sendWOL/" + longAccepted).status, 200);
    service->signal(SIGINT);
    EXPECT_EQ(service->waitForExit(), 0) << service->output();

    const std::string output = service->standardOutput() + service->standardError();
    EXPECT_NE(output.find("but found 'AA:BB:CC:DD:EE:FF\xE2\x80\xA6 ("), std::string::npos) << output;
    for (const std::string& forbidden : {password, std::string("5e:c2:e7"), secret, secret.substr(0, 12)}) {
        EXPECT_EQ(output.find(forbidden), std::string::npos) << forbidden;
    }
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
    }
}

TEST_F(ProgramRunTest, WithEveryAppenderOffTheServicePrintsNothing) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    prepare();
    writeConfig(port, wolReceiver->local_endpoint().port(), kSilentLogging);
    // Without it the service says on standard error that it cannot name the system.
    root.writeFile("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    const auto service = start({"--interactive"});
    ASSERT_TRUE(waitUntilServing(*service));
    EXPECT_EQ(httpsGet(port, "/v1/sendWOL/" + base64Url("AA-BB")).status, 500);
    service->signal(SIGINT);
    EXPECT_EQ(service->waitForExit(), 0) << service->output();
    EXPECT_EQ(service->standardOutput(), "");
    EXPECT_EQ(service->standardError(), "");
}

// A folder at the chain path used to fail the start with event 102.
TEST_F(ProgramRunTest, AFolderAtTheChainPathLeavesTheChainOut) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    prepare();
    ASSERT_TRUE(boost::filesystem::create_directory(root.file(std::string(kConfigFolder) + "OrvoWOLProxyChain.pem")));
    const auto service = start({"--interactive"});
    ASSERT_TRUE(waitUntilServing(*service));
    service->signal(SIGINT);
    EXPECT_EQ(service->waitForExit(), 0) << service->output();
    EXPECT_GE(eventLine(kStartedEvent), 0) << eventLog();
}

TEST_F(ProgramRunTest, ServiceModeReportsToTheServiceManagerAndStopsOnSigterm) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();
    prepare();
    const NotifySocket manager("@quenmark-e2e-" + std::to_string(::getpid()));
    const auto service = start({});
    EXPECT_EQ(manager.receive(), "STATUS=Starting") << service->output();
    EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=Running") << service->output();
    EXPECT_TRUE(waitUntilServing(*service));
    EXPECT_GE(eventLine(kStartedEvent), 0) << eventLog();

    service->signal(SIGTERM);
    EXPECT_EQ(manager.receive(), "STOPPING=1\nSTATUS=Stopping") << service->output();
    EXPECT_EQ(manager.receive(), "STOPPING=1\nSTATUS=Stopping") << service->output();
    EXPECT_EQ(manager.receive(), "STATUS=Stopped") << service->output();
    EXPECT_EQ(service->waitForExit(), 0) << service->output();
    EXPECT_EQ(service->standardOutput().rfind(kUsage, 0), 0u) << "the usage is printed under the service manager too";
    EXPECT_GT(eventLine(kStoppedEvent), eventLine(kStartedEvent)) << eventLog();
}

}  // namespace
}  // namespace quenmark::test
