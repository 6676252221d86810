#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempRoot.hpp"

namespace quenmark::test {

/// The program under test, as CMake built it.
inline const std::string kProgram = QUENMARK_ORVOWOLPROXY_BINARY;

/// The configuration directory and file below the machine root.
inline constexpr const char* kConfigFolder = "var/lib/Quenmark/OrvoWOLProxy/";
inline constexpr const char* kConfigFile = "var/lib/Quenmark/OrvoWOLProxy/OrvoWOLProxy.cfg";
/// The event log file below the machine root.
inline constexpr const char* kEventLogFile = "var/log/quenmark/eventlog.log";

/// The usage text, exactly as the program prints it.
inline constexpr const char* kUsage =
    "Orvo WebServices Wake On Lan Proxy server\n"
    "   Usage: OrvoWolProxy.exe <parameter>\n"
    "      --install: installs as windows service\n"
    "      --uninstall: removes the windows service\n"
    "      --interactive <optional loglevel>: runs the service from the commandline for debugging purposes. "
    "Possible values for loglevel are: 'trace', 'debug', 'info', 'warn', 'error', 'fatal' and 'off'.\n"
    "      --config <portnumber>: updates the server port used in the config file.\n"
    "\n";

/// A fresh machine root for every test; the program's output files go there.
class E2eTest : public ::testing::Test {
protected:
    E2eTest();

    /// Runs the program with arguments to its end (bounded), in the machine root.
    CompletedProcess run(const std::vector<std::string>& arguments);
    /// Starts the program with arguments in the machine root; the caller's guard kills it at the end.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments);
    /// The port of the configuration file, or -1 when there is none.
    int configuredPort() const;
    /// Writes a configuration with the two ports, further elements of "server"
    /// as given, and standard values else.
    void writeConfig(std::uint16_t port, std::uint16_t wolPort, const std::string& moreElements = "") const;
    /// Writes a small certificate and key as the server's, so that no RSA-4096 key is made.
    void writeTestCertificate() const;
    /// The lines of the event log file.
    std::vector<std::string> eventLogLines() const;

    TempRoot root;

private:
    std::string nextOutputPrefix();

    int runs = 0;
};

}  // namespace quenmark::test
