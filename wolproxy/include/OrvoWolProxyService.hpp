#pragma once

#include <memory>
#include <string>

#include "common/win32/ServiceBase.hpp"

namespace quenmark::eventlog {
class WindowEventLog;
}

namespace quenmark {

using platform::DWORD;

/// The Wake-on-LAN proxy as a service: starts the application context's
/// server, stops it again, and writes the start, stop and start-failure
/// events to the event log.
class OrvoWolProxyService : public win32::ServiceBase {
public:
    /// Name of the service.
    static constexpr const char* kServiceName = "orvowebservices-wolproxy";
    /// Display name of the service.
    static constexpr const char* kDisplayName = "Quenmark Orvo WebServices Wake On Lan Proxy";
    /// Event source of the service's events.
    static constexpr const char* kEventSource = "OrvoWebServicesWOLProxy";
    /// Controls the service accepts: stop, shutdown and session change.
    static constexpr DWORD kControlsAccepted = 133;

    /// A service of its own process; registers the event source.
    OrvoWolProxyService(const std::string& serviceName, const std::string& displayName,
                        const std::string& eventSourceName);
    /// Closes the event log.
    ~OrvoWolProxyService() override;

    /// Initialises the application context and starts the server; 0 when it
    /// runs, 1 (after event 102) when not.
    DWORD onStart(DWORD argc, char** argv) override;
    /// Stops the service and writes event 101; 0.
    DWORD onStop() override;
    /// Stops the service because the machine shuts down; 0.
    DWORD onShutdown() override;
    /// Closes every connection, stops the server, cleans up and, when
    /// writeEvent is true, writes event 101.
    void stopService(bool writeEvent);

private:
    void reportStartFailure(const std::string& errorText);

    std::unique_ptr<eventlog::WindowEventLog> eventLog;
};

}  // namespace quenmark
