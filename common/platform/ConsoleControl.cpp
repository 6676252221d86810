#include "common/platform/ConsoleControl.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

#include "common/platform/ProcessSignals.hpp"

namespace quenmark::platform {

namespace {

// Read inside the signal handler, so it must be lock-free.
std::atomic<ConsoleCtrlHandler> installedHandler{nullptr};
static_assert(std::atomic<ConsoleCtrlHandler>::is_always_lock_free);

extern "C" void onConsoleSignal(const int signalNumber) {
    const int savedErrno = errno;
    if (const ConsoleCtrlHandler handler = installedHandler.load()) {
        handler(signalNumber == SIGQUIT ? CTRL_BREAK_EVENT : CTRL_C_EVENT);
    }
    errno = savedErrno;
}

}  // namespace

int setConsoleCtrlHandler(const ConsoleCtrlHandler handler) {
    if (handler == nullptr) {
        return EINVAL;
    }
    installedHandler.store(handler);
    struct sigaction action {};
    action.sa_handler = onConsoleSignal;
    // While one of them is handled the others wait, and interrupted calls resume.
    action.sa_mask = stopSignals();
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        if (::sigaction(signalNumber, &action, nullptr) != 0) {
            return errno;
        }
    }
    const sigset_t signals = stopSignals();
    return ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

}  // namespace quenmark::platform
