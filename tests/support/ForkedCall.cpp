/*
 * Runs a function in a forked child, optionally after dropping to the user 'nobody', and hands
 * back the text it returned through a pipe. The child writes its result, or why it could not run
 * the call, and leaves with _Exit. The parent reads until the pipe closes, bounded by
 * kMaxTestWait, kills a child that ran over and reaps it in every case. A failure of the pipe, the
 * fork, the time or the child's end comes back as a descriptive string instead of an exception.
 */
#include "tests/support/ForkedCall.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/platform/FileDescriptor.hpp"
#include "tests/support/TestWait.hpp"

namespace quenmark::test {

namespace {

using platform::FileDescriptor;

// Empty when the process now runs as user alone; otherwise why not.
std::string dropTo(const UnprivilegedUser& user) {
    // setgroups and setgid need root, so they must come before setuid gives it up.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
        return std::string("cannot drop to the unprivileged user: ") + std::strerror(errno);
    }
    // A successful setuid(0) would mean root can still be regained, so the drop counts as failed.
    if (::geteuid() != user.uid || ::setuid(0) == 0) {
        return "still privileged after dropping to the unprivileged user";
    }
    return {};
}

// Short writes and EINTR are retried; any other error leaves the rest unwritten, and the parent
// sees a partial text.
void writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno != EINTR) {
            return;
        }
        written += count > 0 ? static_cast<std::size_t>(count) : 0;
    }
}

// The child's side: never returns.
[[noreturn]] void runChild(int output, const std::function<std::string()>& call,
                           const std::optional<UnprivilegedUser>& user) {
    // When the drop fails, its reason becomes the result and call never runs.
    std::string result = user ? dropTo(*user) : std::string();
    if (result.empty()) {
        try {
            result = call();
        } catch (const std::exception& e) {
            result = std::string("the call threw: ") + e.what();
        }
    }
    writeAll(output, result);
    // Without exit handlers: the forked child must not run the parent's clean-up.
    std::_Exit(0);
}

// Everything the child writes until it closes its end; false when that takes longer than kMaxTestWait.
bool readUntilEnd(int input, std::string& text) {
    // One deadline covers the whole read, so a child that keeps writing small chunks cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + kMaxTestWait;
    std::array<char, 4096> chunk{};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{input, POLLIN, 0};
        // With no time left poll is skipped, and that counts as a timeout.
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled == 0) {
            return false;
        }
        if (polled < 0) {
            continue;  // a signal came between
        }
        const ssize_t count = ::read(input, chunk.data(), chunk.size());
        if (count == 0) {
            return true;
        }
        if (count > 0) {
            text.append(chunk.data(), static_cast<std::size_t>(count));
        } else if (errno != EINTR) {
            return true;
        }
    }
}

}  // namespace

UnprivilegedUser unprivilegedUser() {
    UnprivilegedUser user;
    if (::geteuid() != 0) {
        user.unavailable = "needs root, to drop to another user in a child";
        return user;
    }
    // The passwd entry is copied out at once into user.
    const passwd* const nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        user.unavailable = "this machine has no user 'nobody' to drop to";
        return user;
    }
    user.uid = nobody->pw_uid;
    user.gid = nobody->pw_gid;
    return user;
}

std::string runInChild(const std::function<std::string()>& call, const std::optional<UnprivilegedUser>& user) {
    std::array<int, 2> ends{};
    // O_CLOEXEC keeps both ends out of any program exec'd while they are open.
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        return std::string("cannot make a pipe: ") + std::strerror(errno);
    }
    FileDescriptor input(ends[0]);
    FileDescriptor output(ends[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        return std::string("cannot fork: ") + std::strerror(errno);
    }
    if (child == 0) {
        // runChild never returns, so the child never reaches the parent's code below.
        runChild(output.get(), call, user);
    }
    // The parent must close its copy of the write end; otherwise the pipe keeps a writer and read
    // never reports end of file.
    output.close();
    std::string text;
    const bool ended = readUntilEnd(input.get(), text);
    if (!ended) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!ended) {
        return "the child did not end in time; it wrote: " + text;
    }
    // The child always leaves with status 0, so anything else means it died, for example by a
    // signal during call.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "the child died (status " + std::to_string(status) + "); it wrote: " + text;
    }
    return text;
}

}  // namespace quenmark::test
