/*
 * Builds the set of stop signals, blocks it in the calling thread and has SIGPIPE ignored; each
 * call reports an errno-style number, 0 on success.
 */
#include "common/platform/ProcessSignals.hpp"

#include <pthread.h>

#include <cerrno>

namespace quenmark::platform {

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGQUIT);
    return signals;
}

int blockStopSignals() {
    const sigset_t signals = stopSignals();
    // pthread_sigmask returns its error number rather than setting errno.
    return ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int ignoreBrokenPipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGPIPE, &action, nullptr) == 0 ? 0 : errno;
}

}  // namespace quenmark::platform
