#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/WindowsTypes.hpp"

// Running as a service under systemd, in the shape of the service control
// dispatcher: the process was started by systemd when NOTIFY_SOCKET is set.
// The service procedure runs on a thread of its own while the dispatcher's
// thread waits for SIGTERM or SIGINT, which are the stop control. Status
// reports go to systemd over the notify socket: STATUS=Starting, READY=1 for
// SERVICE_RUNNING, STOPPING=1 for SERVICE_STOP_PENDING, STATUS=Stopped.
namespace quenmark::platform {

/// A service procedure (ServiceMain); argv[0] is the service's name.
using ServiceMainFunction = void (*)(DWORD argc, char** argv);
/// A control handler (HandlerEx); its result goes back to the service manager.
using HandlerFunctionEx = DWORD (*)(DWORD control, DWORD eventType, void* eventData, void* context);
/// A registered control handler; 0 is none.
using SERVICE_STATUS_HANDLE = std::uintptr_t;

/// One service of the dispatch table.
struct ServiceTableEntry {
    std::string serviceName;
    ServiceMainFunction serviceProc = nullptr;
};

/// True when systemd started this process as a notify service.
bool startedByServiceManager();

/// Runs the dispatcher (StartServiceCtrlDispatcher) for the first service of
/// the table (a unit runs one service): blocks the stop signals in the
/// calling thread, runs the service procedure on a new thread and, on this
/// thread, turns SIGTERM and SIGINT into SERVICE_CONTROL_STOP for the
/// registered handler once the service runs and accepts a stop. Returns 0
/// when the service has reported SERVICE_STOPPED (or its procedure ended
/// without registering a handler), and its thread has ended; at once ENOTCONN
/// when not started by systemd, EINVAL for an empty table, EBUSY when a
/// dispatcher runs already.
int startServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table);

/// Registers the control handler of the running service
/// (RegisterServiceCtrlHandlerEx); 0 when no dispatcher runs that service.
SERVICE_STATUS_HANDLE registerServiceCtrlHandlerEx(const std::string& serviceName, HandlerFunctionEx handler,
                                                   void* context);

/// Reports the service's status (SetServiceStatus) over the notify socket.
/// 0, EBADF for a handle that is not the running service's, or the errno
/// value of the send.
int setServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status);

}  // namespace quenmark::platform
