/*
 * Starts a program with posix_spawn in a chosen working directory, its input from /dev/null and
 * its standard output and error sent to two files named from a prefix. The child's end is learned
 * only by polling waitpid with WNOHANG in running(), which decodes the status once and caches it
 * in exitCode. signal and the destructor consult that cache, so a child already reaped there is
 * not signalled again. Output is read back from the files, whole, at any time, and runToEnd joins
 * start, bounded wait and reading.
 */
#include "tests/support/ChildProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quenmark::test {

namespace {

// A file that cannot be opened gives an empty text, since nothing is copied from its buffer.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Owns the file actions of one posix_spawn call.
class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    // The mode 0644 matters only when O_CREAT makes a new file.
    void open(int fd, const std::string& path, int flags) {
        if (::posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), flags, 0644) != 0) {
            throw std::runtime_error("posix_spawn_file_actions_addopen " + path);
        }
    }
    // File actions run in the order they were added; the constructor adds this one first, so a
    // relative outputPrefix is resolved inside workingDirectory.
    void changeDirectory(const std::string& path) {
        if (::posix_spawn_file_actions_addchdir_np(&actions, path.c_str()) != 0) {
            throw std::runtime_error("posix_spawn_file_actions_addchdir_np " + path);
        }
    }
    const posix_spawn_file_actions_t* get() const noexcept { return &actions; }

private:
    posix_spawn_file_actions_t actions{};
};

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& outputPrefix, const std::string& workingDirectory)
    : stdoutFile(outputPrefix + ".stdout"), stderrFile(outputPrefix + ".stderr") {
    SpawnActions actions;
    actions.changeDirectory(workingDirectory);
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    actions.open(STDOUT_FILENO, stdoutFile, O_WRONLY | O_CREAT | O_TRUNC);
    actions.open(STDERR_FILENO, stderrFile, O_WRONLY | O_CREAT | O_TRUNC);
    // argv[0] is the program path; texts owns the strings, so it must not change size after argv
    // has taken pointers into them.
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    // posix_spawn returns the error number instead of setting errno, and it does not search PATH,
    // so program must be a path.
    if (const int error = ::posix_spawn(&child, program.c_str(), actions.get(), nullptr, argv.data(), environ);
        error != 0) {
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
    }
}

// SIGKILL and then a blocking waitpid, so no zombie is left behind even when a test stops early.
ChildProcess::~ChildProcess() {
    if (running()) {
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
}

void ChildProcess::signal(const int signalNumber) const {
    if (!exitCode) {
        ::kill(child, signalNumber);
    }
}

bool ChildProcess::running() {
    if (exitCode) {
        return false;
    }
    int status = 0;
    // waitpid with WNOHANG returns the child's pid only once it has ended; until then the child
    // counts as running.
    if (::waitpid(child, &status, WNOHANG) != child) {
        return true;
    }
    // For example exit(3) gives 3, while an end by SIGKILL (9) gives 128 + 9 = 137.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

std::optional<int> ChildProcess::waitForExit(const std::chrono::milliseconds timeout) {
    // The result of waitUntil is not needed: exitCode stays empty when the timeout passes first.
    waitUntil([this] { return !running(); }, timeout);
    return exitCode;
}

std::string ChildProcess::standardOutput() const { return readWhole(stdoutFile); }

std::string ChildProcess::standardError() const { return readWhole(stderrFile); }

std::string ChildProcess::output() const {
    return "--- standard output ---\n" + standardOutput() + "--- standard error ---\n" + standardError();
}

CompletedProcess runToEnd(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& outputPrefix, const std::string& workingDirectory) {
    ChildProcess child(program, arguments, outputPrefix, workingDirectory);
    const auto exitCode = child.waitForExit();
    // Both outputs are read before child goes out of scope, so a child that overran is killed only
    // afterwards.
    return {exitCode, child.standardOutput(), child.standardError()};
}

}  // namespace quenmark::test
