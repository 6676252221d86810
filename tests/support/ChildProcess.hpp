#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestWait.hpp"

namespace quenmark::test {

/// A program run as a child process with this process's environment, in a
/// given working directory, its standard output and error going to two files
/// and its input from /dev/null. The destructor kills the child (by its pid) and reaps it, also
/// when an assertion failed.
class ChildProcess {
public:
    /// Starts program with the arguments in workingDirectory; the output files
    /// are outputPrefix + ".stdout" and + ".stderr". Throws when it cannot start.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments, const std::string& outputPrefix,
                 const std::string& workingDirectory);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// The child's process id.
    pid_t pid() const noexcept { return child; }
    /// Sends a signal to the child, unless it has been reaped.
    void signal(int signalNumber) const;
    /// True until the child has ended.
    bool running();
    /// The exit code once the child has ended within timeout (128 + the signal
    /// number when a signal ended it); nothing while it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = kMaxTestWait);

    /// What the child wrote to standard output so far.
    std::string standardOutput() const;
    /// What the child wrote to standard error so far.
    std::string standardError() const;
    /// Both, labelled, for failure messages.
    std::string output() const;

private:
    std::string stdoutFile;
    std::string stderrFile;
    pid_t child = -1;
    std::optional<int> exitCode;
};

/// A program that ran to its end: its exit code (nothing when it did not end
/// in time) and its output.
struct CompletedProcess {
    std::optional<int> exitCode;
    std::string standardOutput;
    std::string standardError;
};
/// Runs program in workingDirectory until it ends, bounded by kMaxTestWait.
CompletedProcess runToEnd(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& outputPrefix, const std::string& workingDirectory);

}  // namespace quenmark::test
