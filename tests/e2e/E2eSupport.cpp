/*
 * Implements the E2eTest fixture. Each run of the program gets the machine root as its working
 * directory and its own output prefix, run-1, run-2 and so on. That way, successive runs in one
 * test do not overwrite each other's captured output. The other helpers write and read the
 * configuration file and read the event log as lines.
 */
#include "tests/e2e/E2eSupport.hpp"

#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <regex>
#include <sstream>

#include "tests/support/TestCertificate.hpp"

namespace quenmark::test {

E2eTest::E2eTest() {
    // The service-manager run only happens where a test asks for it.
    ::unsetenv("NOTIFY_SOCKET");
}

// runs is incremented before use, so the first prefix ends in run-1.
std::string E2eTest::nextOutputPrefix() { return root.file("run-" + std::to_string(++runs)); }

CompletedProcess E2eTest::run(const std::vector<std::string>& arguments) {
    return runToEnd(kProgram, arguments, nextOutputPrefix(), root.path());
}

std::unique_ptr<ChildProcess> E2eTest::start(const std::vector<std::string>& arguments) {
    return std::make_unique<ChildProcess>(kProgram, arguments, nextOutputPrefix(), root.path());
}

// Gives -1 both when the file is missing and when it has no <port> element with digits. Otherwise
// it returns the first such element's number.
int E2eTest::configuredPort() const {
    const auto file = root.readFile(kConfigFile);
    std::smatch match;
    if (!file || !std::regex_search(*file, match, std::regex("<port>([0-9]+)</port>"))) {
        return -1;
    }
    return std::stoi(match[1]);
}

void E2eTest::writeConfig(const std::uint16_t port, const std::uint16_t wolPort,
                          const std::string& moreElements) const {
    // moreElements goes inside <server> after the fixed elements, so a test can add settings
    // without repeating the standard ones.
    root.writeFile(kConfigFile, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<server version=\"1\"><port>" +
                                    std::to_string(port) + "</port><wolPort>" + std::to_string(wolPort) +
                                    "</wolPort><enableTLSv1_2>true</enableTLSv1_2>" + moreElements + "</server>\n");
}

void E2eTest::writeTestCertificate() const {
    boost::filesystem::create_directories(root.file(kConfigFolder));
    TestCertificate::selfSigned().writePemFiles(root.file(std::string(kConfigFolder) + "OrvoWOLProxyKey.pem"),
                                                root.file(std::string(kConfigFolder) + "OrvoWOLProxyCert.pem"));
}

std::vector<std::string> E2eTest::eventLogLines() const {
    std::vector<std::string> lines;
    // A missing log file reads as empty text, which gives an empty vector.
    std::istringstream text(root.readFile(kEventLogFile).value_or(""));
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace quenmark::test
