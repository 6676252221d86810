#include <openssl/crypto.h>

#include <atomic>
#include <boost/algorithm/string/predicate.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <log4cplus/config.hxx>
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

// The text read as a decimal integer the way atoi reads it (leading blanks,
// an optional sign, digits up to the first other character; no digits give
// 0), reduced to its low 16 bits. The reduction happens digit by digit, so a
// number of any length gives its true low 16 bits and never overflows.
std::uint16_t parsePort(const std::string& text) {
    std::size_t position = 0;
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position]))) {
        ++position;
    }
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    std::uint16_t value = 0;
    for (; position < text.size() && std::isdigit(static_cast<unsigned char>(text[position])); ++position) {
        value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(text[position] - '0'));
    }
    return negative ? static_cast<std::uint16_t>(0u - value) : value;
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
    auto& context = AppContextOrvoWolProxy::instance();
    context.initDirectories();
    if (context.updateConfigPort(parsePort(argv[2]))) {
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
    {
        OrvoWolProxyService service(OrvoWolProxyService::kServiceName, OrvoWolProxyService::kDisplayName,
                                    OrvoWolProxyService::kEventSource);
        runCommand(service, argc, argv);
    }
    // Every command ends with 0; failures are reported by their texts only.
    return 0;
}
