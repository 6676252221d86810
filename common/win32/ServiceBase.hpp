#pragma once

#include <string>
#include <vector>

#include "common/platform/ServiceDispatcher.hpp"
#include "common/platform/WindowsTypes.hpp"

namespace quenmark::win32 {

using platform::DWORD;

/// A service under the machine's service manager: installs and removes it,
/// runs the dispatcher, reports the status and turns each control code into
/// a virtual call. Derived classes override the operations they support.
class ServiceBase {
public:
    /// Keeps the names, starts with status SERVICE_STOPPED and lists the object in services().
    ServiceBase(const std::string& name, const std::string& displayName, DWORD serviceType, DWORD controlsAccepted);
    /// Removes the object from services().
    virtual ~ServiceBase();
    ServiceBase(const ServiceBase&) = delete;
    ServiceBase& operator=(const ServiceBase&) = delete;

    /// Starts the service; argv[0] is the service's name (argc 0 on the console).
    virtual DWORD onStart(DWORD argc, char** argv);
    /// Pauses the service.
    virtual DWORD onPause();
    /// Continues a paused service.
    virtual DWORD onContinue();
    /// Stops the service.
    virtual DWORD onStop();
    /// Stops the service because the system shuts down.
    virtual DWORD onShutdown();
    /// Rereads the service's parameters.
    virtual DWORD onParamChange();
    /// A network binding was added.
    virtual DWORD onNetBindAdd(DWORD eventType);
    /// A network binding was disabled.
    virtual DWORD onNetBindDisable(DWORD eventType);
    /// A network binding was enabled.
    virtual DWORD onNetBindEnable(DWORD eventType);
    /// A network binding was removed.
    virtual DWORD onNetBindRemove(DWORD eventType);
    /// A device event.
    virtual DWORD onDeviceEvent(DWORD eventType, void* eventData);
    /// The hardware profile changed.
    virtual DWORD onHardwareProfileChange(DWORD eventType);
    /// A power event.
    virtual DWORD onPowerEvent(DWORD eventType, void* eventData);
    /// A session changed.
    virtual DWORD onSessionChange(DWORD eventType, void* eventData);
    /// A control code of the service's own (128 to 255).
    virtual DWORD onCustomControl(DWORD control, DWORD eventType);

    /// Registers the service with the service manager; prints the result.
    void install() const;
    /// Removes the service from the service manager; prints the result.
    void uninstall() const;

    /// Runs the listed services under the service manager until they have
    /// stopped; returns at once when the process was not started by it.
    static void runServices();
    /// The service procedure: runs serviceMain of the listed service named argv[0].
    static void staticServiceMain(DWORD argc, char** argv);
    /// The control handler: handleControl on the context, 1064 without one.
    static DWORD handlerEx(DWORD control, DWORD eventType, void* eventData, void* context) noexcept;

    /// Registers the control handler, then runs onStart.
    void serviceMain(DWORD argc, char** argv);
    /// Dispatches a control code to its operation; 1064 when it throws.
    DWORD handleControl(DWORD control, DWORD eventType, void* eventData) noexcept;
    /// Stores and reports the status; does nothing without a status handle (console mode).
    void setServiceStatus(DWORD state, DWORD checkPoint = 0, DWORD waitHint = 0);

    /// The service's name.
    const std::string& getName() const noexcept { return name; }
    /// The status last stored.
    const platform::SERVICE_STATUS& getStatus() const noexcept { return status; }

    /// Every constructed service, in order of construction. Filled before the
    /// dispatcher starts and not locked.
    static std::vector<ServiceBase*>& services();

private:
    DWORD dispatchControl(DWORD control, DWORD eventType, void* eventData);

    std::string name;
    std::string displayName;
    platform::SERVICE_STATUS_HANDLE statusHandle = 0;
    platform::SERVICE_STATUS status;
};

}  // namespace quenmark::win32
