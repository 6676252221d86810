#include "common/platform/ServiceDispatcher.hpp"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "common/platform/ProcessSignals.hpp"

namespace quenmark::platform {

namespace {

std::string notifyMessage(const DWORD state) {
    switch (state) {
        case SERVICE_STOPPED:
            return "STATUS=Stopped";
        case SERVICE_START_PENDING:
            return "STATUS=Starting";
        case SERVICE_STOP_PENDING:
            return "STOPPING=1\nSTATUS=Stopping";
        case SERVICE_RUNNING:
            return "READY=1\nSTATUS=Running";
        case SERVICE_CONTINUE_PENDING:
            return "STATUS=Continuing";
        case SERVICE_PAUSE_PENDING:
            return "STATUS=Pausing";
        case SERVICE_PAUSED:
            return "STATUS=Paused";
        default:
            return "STATUS=State " + std::to_string(state);
    }
}

// What the dispatcher knows about the one service it runs. The service's
// thread reports, the dispatcher's thread reads and delivers controls.
class Dispatcher {
public:
    static Dispatcher& instance() {
        static Dispatcher dispatcher;
        return dispatcher;
    }

    bool begin(const std::string& name) {
        const std::lock_guard lock(mutex);
        if (running) {
            return false;
        }
        running = true;
        serviceName = name;
        reported.reset();
        return true;
    }

    void end() {
        const std::lock_guard lock(mutex);
        running = false;
        handle = 0;
        handler = nullptr;
        context = nullptr;
    }

    SERVICE_STATUS_HANDLE registerHandler(const std::string& name, const HandlerFunctionEx function, void* data) {
        const std::lock_guard lock(mutex);
        if (!running || name != serviceName || function == nullptr) {
            return 0;
        }
        handler = function;
        context = data;
        handle = nextHandle++;
        return handle;
    }

    int report(const SERVICE_STATUS_HANDLE from, const SERVICE_STATUS& status) {
        // Sent under the lock so that the datagrams keep the order of the reports.
        const std::lock_guard lock(mutex);
        if (!running || from == 0 || from != handle) {
            return EBADF;
        }
        reported = status;
        const int result = ::sd_notify(0, notifyMessage(status.dwCurrentState).c_str());
        return result < 0 ? -result : 0;
    }

    bool finished(const bool serviceMainEnded) const {
        const std::lock_guard lock(mutex);
        const bool stopped = reported && reported->dwCurrentState == SERVICE_STOPPED;
        // Without a handler nothing could ever stop a service whose procedure has ended.
        return stopped || (serviceMainEnded && handler == nullptr);
    }

    // Like the service manager, sends a stop only to a service that has
    // started, is not stopping already and accepts it.
    bool deliverStop() {
        std::unique_lock lock(mutex);
        const bool started =
            reported && (reported->dwCurrentState == SERVICE_RUNNING || reported->dwCurrentState == SERVICE_PAUSED);
        if (handler == nullptr || !started || (reported->dwControlsAccepted & SERVICE_ACCEPT_STOP) == 0) {
            return false;
        }
        const HandlerFunctionEx function = handler;
        void* const data = context;
        lock.unlock();
        // The handler reports its own status, which takes the lock.
        function(SERVICE_CONTROL_STOP, 0, nullptr, data);
        return true;
    }

private:
    mutable std::mutex mutex;
    bool running = false;
    std::string serviceName;
    SERVICE_STATUS_HANDLE handle = 0;
    SERVICE_STATUS_HANDLE nextHandle = 1;
    HandlerFunctionEx handler = nullptr;
    void* context = nullptr;
    std::optional<SERVICE_STATUS> reported;
};

void runServiceMain(const ServiceTableEntry& entry, std::atomic<bool>& ended) {
    std::string name = entry.serviceName;
    char* argv[] = {name.data(), nullptr};
    entry.serviceProc(1, argv);
    ended = true;
}

// The stop control may arrive before the service runs; it is held until the
// service can take it.
void waitForStop(Dispatcher& dispatcher, const std::atomic<bool>& serviceMainEnded) {
    sigset_t controlSignals;
    sigemptyset(&controlSignals);
    sigaddset(&controlSignals, SIGTERM);
    sigaddset(&controlSignals, SIGINT);
    bool stopRequested = false;
    while (!dispatcher.finished(serviceMainEnded)) {
        const timespec pollInterval{0, 100'000'000};
        const int signalNumber = ::sigtimedwait(&controlSignals, nullptr, &pollInterval);
        stopRequested = stopRequested || signalNumber == SIGTERM || signalNumber == SIGINT;
        if (stopRequested && dispatcher.deliverStop()) {
            stopRequested = false;
        }
    }
}

}  // namespace

bool startedByServiceManager() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

int startServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table) {
    if (table.empty() || table.front().serviceProc == nullptr) {
        return EINVAL;
    }
    if (!startedByServiceManager()) {
        return ENOTCONN;
    }
    Dispatcher& dispatcher = Dispatcher::instance();
    if (!dispatcher.begin(table.front().serviceName)) {
        return EBUSY;
    }
    // The service's thread inherits the mask, so the stop signals reach this thread only.
    blockStopSignals();
    std::atomic<bool> serviceMainEnded{false};
    std::thread serviceThread(runServiceMain, std::cref(table.front()), std::ref(serviceMainEnded));
    waitForStop(dispatcher, serviceMainEnded);
    serviceThread.join();
    dispatcher.end();
    return 0;
}

SERVICE_STATUS_HANDLE registerServiceCtrlHandlerEx(const std::string& serviceName, const HandlerFunctionEx handler,
                                                   void* context) {
    return Dispatcher::instance().registerHandler(serviceName, handler, context);
}

int setServiceStatus(const SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
    return Dispatcher::instance().report(handle, status);
}

}  // namespace quenmark::platform
