#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <boost/algorithm/string/predicate.hpp>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <log4cplus/config.hxx>
#include <optional>
#include <string>
#include <thread>

#include "common/application/LogLevelParser.hpp"
#include "common/platform/ConsoleControl.hpp"
#include "common/platform/ProcessSignals.hpp"
#include "common/win32/ServiceBase.hpp"
#include "wolproxy/include/OrvoWolProxyService.hpp"
#include "wolproxy/include/appcontext/AppContextOrvoWolProxy.hpp"

namespace {

using quenmark::OrvoWolProxyService;
using quenmark::pelorvowebservices::AppContextOrvoWolProxy;
using quenmark::platform::DWORD;

// Cleared by the console control handler, which runs inside a signal handler.
std::atomic<bool> runningFlag{true};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr std::chrono::milliseconds kRunningPollInterval{100};

bool consoleCtrlHandler(const DWORD ctrlType) {
    if (ctrlType == quenmark::platform::CTRL_C_EVENT) {
        runningFlag = false;
    }
    // Every other control (Ctrl-Break) is taken and ignored.
    return true;
}

void printUsage() {
    std::cout << "Orvo WebServices Wake On Lan Proxy"
              << " server\n"
              << "   Usage: "
              << "OrvoWolProxy.exe"
              << " <parameter>\n"
              << "      --install: installs as windows service\n"
              << "      --uninstall: removes the windows service\n"
              << "      --interactive <optional loglevel>: runs the service from the commandline for debugging "
                 "purposes. Possible values for loglevel are: 'trace', 'debug', 'info', 'warn', 'error', 'fatal' "
                 "and 'off'.\n"
              << "      --config <portnumber>: updates the server port used in the config file.\n"
              << std::endl;
}

constexpr unsigned kHighestPort = 65535;

// The port as written: decimal digits only, from 1 to 65535. Anything else is
// refused rather than turned into another port.
std::optional<std::uint16_t> parsePort(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Stops growing past the range, so that no length of digits overflows.
        value = std::min(value * 10 + static_cast<unsigned>(c - '0'), kHighestPort + 1);
    }
    if (value < 1 || value > kHighestPort) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

void runInteractive(OrvoWolProxyService& service, const int argc, char** argv) {
    if (quenmark::platform::setConsoleCtrlHandler(consoleCtrlHandler) != 0) {
        std::cout << "Error: Could not set control handler" << std::endl;
        return;
    }
    if (argc > 2) {
        AppContextOrvoWolProxy::instance().setLogLevelOverride(quenmark::common::parseLogLevel(argv[2]));
    }
    if (service.onStart(0, nullptr) != 0) {
        return;
    }
    while (runningFlag) {
        std::this_thread::sleep_for(kRunningPollInterval);
    }
    service.onStop();
}

void updatePort(const int argc, char** argv) {
    if (argc < 3) {
        std::cout << "Error: port missing" << std::endl;
        printUsage();
        return;
    }
    const auto port = parsePort(argv[2]);
    if (!port) {
        std::cout << "Error: the port must be a number from 1 to " << kHighestPort << std::endl;
        return;
    }
    auto& context = AppContextOrvoWolProxy::instance();
    // Without its folder the file would land in the working directory; the
    // failure has been reported on the error output.
    if (!context.initDirectories()) {
        return;
    }
    if (context.updateConfigPort(*port)) {
        std::cout << "Config written!" << std::endl;
    }
}

void runService() {
    printUsage();
    quenmark::win32::ServiceBase::runServices();
    log4cplus::threadCleanup();
    OPENSSL_thread_stop();
}

void runCommand(OrvoWolProxyService& service, const int argc, char** argv) {
    if (argc < 2) {
        runService();
        return;
    }
    const std::string command = argv[1];
    if (boost::algorithm::iequals(command, "--install")) {
        service.install();
    } else if (boost::algorithm::iequals(command, "--uninstall")) {
        service.uninstall();
    } else if (boost::algorithm::iequals(command, "--interactive")) {
        runInteractive(service, argc, argv);
    } else if (boost::algorithm::iequals(command, "--config")) {
        updatePort(argc, argv);
    } else {
        printUsage();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any other thread exists, so that every thread inherits the mask.
    quenmark::platform::blockStopSignals();
    quenmark::platform::ignoreBrokenPipe();
    // Until the context sets up its console, a log line (of the event log's
    // registration, say) has nowhere to go, and log4cplus would print lines of
    // its own about that; a failure that stops the start is reported apart.
    log4cplus::initialize();
    log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    {
        OrvoWolProxyService service(OrvoWolProxyService::kServiceName, OrvoWolProxyService::kDisplayName,
                                    OrvoWolProxyService::kEventSource);
        runCommand(service, argc, argv);
    }
    // Every command ends with 0; failures are reported by their texts only.
    return 0;
}
