/*
 * Runs a shell command through popen with 2>&1 appended, so standard error joins the captured
 * text, and reads the pipe in 4 KiB chunks until end of file.
 */
#include "tests/support/Command.hpp"

#include <array>
#include <cstdio>

namespace quenmark::test {

std::string runCommand(const std::string& command) {
    std::string output;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return "popen failed";
    }
    std::array<char, 4096> buffer{};
    std::size_t read = 0;
    while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), read);
    }
    ::pclose(pipe);
    return output;
}

}  // namespace quenmark::test
