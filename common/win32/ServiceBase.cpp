/*
 * Base for programs run as system services: each constructed ServiceBase enters a process-wide
 * registry, which runServices turns into the dispatcher's table. The dispatcher calls
 * staticServiceMain with the service's name in argv[0]; that finds the matching object and runs
 * serviceMain, which registers handlerEx with the object as context. Later control codes therefore
 * reach handleControl and dispatchControl, which map each code to an overridable on... method.
 * install and uninstall go through the service manager and print their outcome.
 */
#include "common/win32/ServiceBase.hpp"

#include <algorithm>
#include <cstdio>

#include "common/platform/ServiceManager.hpp"
#include "common/platform/SystemInfo.hpp"

namespace quenmark::win32 {

using namespace platform;

ServiceBase::ServiceBase(const std::string& name, const std::string& displayName, const DWORD serviceType,
                         const DWORD controlsAccepted)
    : name(name), displayName(displayName) {
    status.dwServiceType = serviceType;
    status.dwCurrentState = SERVICE_STOPPED;
    status.dwControlsAccepted = controlsAccepted;
    // The object is registered by address, so it must outlive runServices and every control call;
    // the destructor takes it out again.
    services().push_back(this);
}

ServiceBase::~ServiceBase() {
    auto& list = services();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// Start and stop succeed by default, so a subclass that overrides neither still starts and stops;
// the other controls report not implemented.
DWORD ServiceBase::onStart(DWORD, char**) { return NO_ERROR; }
DWORD ServiceBase::onPause() { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ServiceBase::onContinue() { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ServiceBase::onStop() { return NO_ERROR; }
DWORD ServiceBase::onShutdown() { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ServiceBase::onParamChange() { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ServiceBase::onNetBindAdd(DWORD) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ServiceBase::onNetBindDisable(DWORD) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ServiceBase::onNetBindEnable(DWORD) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ServiceBase::onNetBindRemove(DWORD) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ServiceBase::onDeviceEvent(DWORD, void*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ServiceBase::onHardwareProfileChange(DWORD) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ServiceBase::onPowerEvent(DWORD, void*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ServiceBase::onSessionChange(DWORD, void*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ServiceBase::onCustomControl(DWORD, DWORD) { return ERROR_CALL_NOT_IMPLEMENTED; }

void ServiceBase::install() const {
    ServiceManager manager;
    // A nonzero status from either opening the manager or creating the service ends with the same
    // message.
    if (manager.open() != 0 || manager.createService(name, displayName, executablePath()) != 0) {
        std::fprintf(stderr, "fail to install %s\n", name.c_str());
        return;
    }
    std::printf("%s installed!\n", name.c_str());
}

void ServiceBase::uninstall() const {
    ServiceManager manager;
    if (manager.open() != 0) {
        std::fprintf(stderr, "fail to uninstall, not enough user rights!\n");
        return;
    }
    // Each step is checked on its own, so the message tells whether rights, opening or deleting
    // failed.
    if (manager.openService(name) != 0) {
        std::fprintf(stderr, "fail to uninstall, cant open service!\n");
        return;
    }
    if (manager.deleteService(name) != 0) {
        std::fprintf(stderr, "fail to uninstall\n");
        return;
    }
    std::printf("%s uninstalled!\n", name.c_str());
}

void ServiceBase::runServices() {
    if (services().empty()) {
        return;
    }
    // Every entry shares the one entry point staticServiceMain; only the name in each entry tells
    // the services apart later.
    std::vector<ServiceTableEntry> table;
    for (const ServiceBase* service : services()) {
        table.push_back({service->name, &ServiceBase::staticServiceMain});
    }
    // Outside the service manager this fails at once, and the program ends.
    startServiceCtrlDispatcher(table);
}

void ServiceBase::staticServiceMain(const DWORD argc, char** argv) {
    // Without a name in argv[0], no service can be matched.
    if (argc == 0 || argv == nullptr || argv[0] == nullptr) {
        return;
    }
    const std::string serviceName(argv[0]);
    for (ServiceBase* service : services()) {
        // The loop does not stop at the first match, so two objects registered under one name
        // would both run.
        if (service->name == serviceName) {
            service->serviceMain(argc, argv);
        }
    }
}

DWORD ServiceBase::handlerEx(const DWORD control, const DWORD eventType, void* eventData, void* context) noexcept {
    if (context == nullptr) {
        return ERROR_EXCEPTION_IN_SERVICE;
    }
    // context is the object that serviceMain passed when it registered the handler.
    return static_cast<ServiceBase*>(context)->handleControl(control, eventType, eventData);
}

void ServiceBase::serviceMain(const DWORD argc, char** argv) {
    // The handler is registered before onStart, so status reports and controls already work while
    // starting; onStart's return value is not used here.
    statusHandle = registerServiceCtrlHandlerEx(name, &ServiceBase::handlerEx, this);
    onStart(argc, argv);
}

DWORD ServiceBase::handleControl(const DWORD control, const DWORD eventType, void* eventData) noexcept {
    // handlerEx is noexcept, so an escaping exception would end the program; here it becomes
    // ERROR_EXCEPTION_IN_SERVICE instead.
    try {
        return dispatchControl(control, eventType, eventData);
    } catch (...) {
        return ERROR_EXCEPTION_IN_SERVICE;
    }
}

void ServiceBase::setServiceStatus(const DWORD state, const DWORD checkPoint, const DWORD waitHint) {
    // Before serviceMain has registered the handler there is no handle, and the call changes
    // nothing, not even the stored state.
    if (statusHandle == 0) {
        return;
    }
    status.dwCurrentState = state;
    status.dwCheckPoint = checkPoint;
    status.dwWaitHint = waitHint;
    platform::setServiceStatus(statusHandle, status);
}

std::vector<ServiceBase*>& ServiceBase::services() {
    // A function-local static is built on first use, so services constructed during static
    // initialization can still register safely.
    static std::vector<ServiceBase*> list;
    return list;
}

DWORD ServiceBase::dispatchControl(const DWORD control, const DWORD eventType, void* eventData) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            return onStop();
        case SERVICE_CONTROL_PAUSE:
            return onPause();
        case SERVICE_CONTROL_CONTINUE:
            return onContinue();
        case SERVICE_CONTROL_INTERROGATE:
            // Interrogate sends the last stored status again unchanged.
            platform::setServiceStatus(statusHandle, status);
            return NO_ERROR;
        case SERVICE_CONTROL_SHUTDOWN:
            return onShutdown();
        case SERVICE_CONTROL_PARAMCHANGE:
            return onParamChange();
        case SERVICE_CONTROL_NETBINDADD:
            return onNetBindAdd(eventType);
        case SERVICE_CONTROL_NETBINDREMOVE:
            return onNetBindRemove(eventType);
        case SERVICE_CONTROL_NETBINDENABLE:
            return onNetBindEnable(eventType);
        case SERVICE_CONTROL_NETBINDDISABLE:
            return onNetBindDisable(eventType);
        case SERVICE_CONTROL_DEVICEEVENT:
            return onDeviceEvent(eventType, eventData);
        case SERVICE_CONTROL_HARDWAREPROFILECHANGE:
            return onHardwareProfileChange(eventType);
        case SERVICE_CONTROL_POWEREVENT:
            return onPowerEvent(eventType, eventData);
        case SERVICE_CONTROL_SESSIONCHANGE:
            return onSessionChange(eventType, eventData);
        default:
            break;
    }
    // Codes in the user range go to onCustomControl with the code itself; anything else is
    // reported as not implemented.
    if (control >= SERVICE_CONTROL_USER_FIRST && control <= SERVICE_CONTROL_USER_LAST) {
        return onCustomControl(control, eventType);
    }
    return ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace quenmark::win32
