#include "wolproxy/include/OrvoWolProxyService.hpp"

#include <openssl/crypto.h>

#include <log4cplus/config.hxx>

#include "common/platform/EventMessages.hpp"
#include "common/windowsEventLog/WindowEventLog.hpp"
#include "wolproxy/include/appcontext/AppContextOrvoWolProxy.hpp"

namespace quenmark {

namespace {

using pelorvowebservices::AppContextOrvoWolProxy;
using namespace platform;

// How long the service manager should wait for the next report while the
// service starts or stops.
constexpr DWORD kPendingWaitHintMs = 1000;

}  // namespace

OrvoWolProxyService::OrvoWolProxyService(const std::string& serviceName, const std::string& displayName,
                                         const std::string& eventSourceName)
    : ServiceBase(serviceName, displayName, SERVICE_WIN32_OWN_PROCESS, kControlsAccepted),
      eventLog(std::make_unique<eventlog::WindowEventLog>(eventSourceName)) {}

OrvoWolProxyService::~OrvoWolProxyService() = default;

DWORD OrvoWolProxyService::onStart(DWORD, char**) {
    setServiceStatus(SERVICE_START_PENDING, 0, kPendingWaitHintMs);
    auto& context = AppContextOrvoWolProxy::instance();
    if (!context.init()) {
        reportStartFailure(context.getErrorMessage());
        return 1;
    }
    if (context.startServer() != AppContextOrvoWolProxy::ServerStatus::Running) {
        context.stopServer();
        reportStartFailure(context.getErrorMessage());
        return 1;
    }
    setServiceStatus(SERVICE_RUNNING, 0, 0);
    eventLog->LogEvent(EVENTLOG_SUCCESS, kCategoryServiceStatus, kEventServiceStarted);
    return 0;
}

void OrvoWolProxyService::reportStartFailure(const std::string& errorText) {
    // The text may be empty; the event still carries it as its one insertion string.
    eventLog->LogEvent(EVENTLOG_ERROR_TYPE, kCategoryServiceStatus, kEventServiceStartFailed, {errorText});
    setServiceStatus(SERVICE_STOPPED, 0, 0);
}

DWORD OrvoWolProxyService::onStop() {
    stopService(true);
    return NO_ERROR;
}

DWORD OrvoWolProxyService::onShutdown() {
    stopService(true);
    return NO_ERROR;
}

void OrvoWolProxyService::stopService(const bool writeEvent) {
    setServiceStatus(SERVICE_STOP_PENDING, 0, kPendingWaitHintMs);
    auto& context = AppContextOrvoWolProxy::instance();
    // The server first: once it has stopped accepting, the list holds every
    // connection there will be, and each of them is closed.
    context.stopServer();
    context.closeAllConnections();
    context.cleanup();
    setServiceStatus(SERVICE_STOP_PENDING, 0, kPendingWaitHintMs);
    OPENSSL_thread_stop();
    if (writeEvent) {
        eventLog->LogEvent(EVENTLOG_SUCCESS, kCategoryServiceStatus, kEventServiceStopped);
    }
    setServiceStatus(SERVICE_STOPPED, 0, 0);
    log4cplus::threadCleanup();
}

}  // namespace quenmark
