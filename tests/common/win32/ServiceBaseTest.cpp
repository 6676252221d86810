/*
 * Tests ServiceBase in three groups: install and uninstall, judged by captured stdout and stderr
 * and by the unit file under a TempRoot; dispatch of control codes from handlerEx and
 * handleControl to the overridable operations and their return values; and full runs of
 * runServices on a separate thread. In the full runs, a NotifySocket plays the service manager,
 * collecting one text message per status report, and stop signals are sent to the test process
 * itself. NotifyService reports its states the way the program's service does. Its two hooks let a
 * test act just before RUNNING or just after it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/ProcessSignals.hpp"
#include "common/platform/SystemInfo.hpp"
#include "common/win32/ServiceBase.hpp"
#include "tests/support/NotifySocket.hpp"
#include "tests/support/ServiceUnit.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestWait.hpp"

namespace {

using namespace quenmark::platform;
using quenmark::test::kServiceDisplayName;
using quenmark::test::kServiceName;
using quenmark::test::kServiceUnitFile;
using quenmark::test::NotifySocket;
using quenmark::test::serviceUnit;
using quenmark::test::TempRoot;
using quenmark::test::waitFor;
using quenmark::test::waitUntil;
using quenmark::win32::ServiceBase;

// SERVICE_ACCEPT_STOP, SERVICE_ACCEPT_SHUTDOWN and SERVICE_ACCEPT_SESSIONCHANGE
constexpr DWORD kControlsAccepted = 133;

// ---- install and uninstall ----

struct Output {
    std::string out;
    std::string err;
};

// Both streams are captured only while action runs, so the result holds exactly what action
// printed. Reading the captured text ends the capture, which lets a test call this several times
// in a row.
template <typename Action>
Output captureOutput(Action action) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    action();
    Output output;
    output.out = ::testing::internal::GetCapturedStdout();
    output.err = ::testing::internal::GetCapturedStderr();
    return output;
}

// Each test gets a fresh TempRoot and a ServiceBase named like the program's service. Whether
// etc/systemd/system exists below the root decides whether install can succeed.
class ServiceInstallTest : public ::testing::Test {
protected:
    // The tests judge install and uninstall only by the text they print, so both helpers return
    // that text.
    Output install() const {
        return captureOutput([this] { service.install(); });
    }
    Output uninstall() const {
        return captureOutput([this] { service.uninstall(); });
    }

    TempRoot root;
    ServiceBase service{kServiceName, kServiceDisplayName, SERVICE_WIN32_OWN_PROCESS, kControlsAccepted};
};

// The first install writes a unit with the display name as description and the quoted
// executablePath as command. The second finds that unit and fails, printing to stderr only.
TEST_F(ServiceInstallTest, InstallTwice) {
    std::filesystem::create_directories(root.file("etc/systemd/system"));
    const Output first = install();
    EXPECT_EQ(first.out, "orvowebservices-wolproxy installed!\n");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(root.readFile(kServiceUnitFile),
              serviceUnit("Quenmark Orvo WebServices Wake On Lan Proxy", "\"" + executablePath() + "\""));

    const Output second = install();
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "fail to install orvowebservices-wolproxy\n");
}

// After a successful uninstall the unit folder still exists, so the second uninstall fails with
// "cant open service". This differs from the folder-missing case in the next test.
TEST_F(ServiceInstallTest, UninstallTwice) {
    std::filesystem::create_directories(root.file("etc/systemd/system"));
    install();
    const Output first = uninstall();
    EXPECT_EQ(first.out, "orvowebservices-wolproxy uninstalled!\n");
    EXPECT_EQ(first.err, "");
    EXPECT_FALSE(root.readFile(kServiceUnitFile).has_value());

    const Output second = uninstall();
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "fail to uninstall, cant open service!\n");
}

// Without the unit folder there is no service manager to talk to.
TEST_F(ServiceInstallTest, MissingOrBlockedUnitFolderIsNotEnoughRights) {
    // The first round has no folder at all; the second has a regular file at its path. Both rounds
    // expect the same messages, and uninstall then reports missing user rights rather than a
    // missing service.
    for (const bool blocked : {false, true}) {
        if (blocked) {
            root.writeFile("etc/systemd/system", "a file where the folder should be");
        }
        const Output installed = install();
        EXPECT_EQ(installed.out, "") << blocked;
        EXPECT_EQ(installed.err, "fail to install orvowebservices-wolproxy\n") << blocked;
        const Output uninstalled = uninstall();
        EXPECT_EQ(uninstalled.out, "") << blocked;
        EXPECT_EQ(uninstalled.err, "fail to uninstall, not enough user rights!\n") << blocked;
    }
}

// ---- control dispatch ----

// Records which operation a control reached and answers with a value of its own.
class RecordingService : public ServiceBase {
public:
    RecordingService() : ServiceBase(kServiceName, kServiceDisplayName, SERVICE_WIN32_OWN_PROCESS, kControlsAccepted) {}

    // Each operation returns its own number from 1001 upward, so a result alone shows which
    // operation ran. The table in EachControlReachesItsOperation expects exactly these values.
    DWORD onPause() override { return record("onPause", 0, nullptr, 1002); }
    DWORD onContinue() override { return record("onContinue", 0, nullptr, 1003); }
    DWORD onStop() override { return record("onStop", 0, nullptr, 1001); }
    DWORD onShutdown() override { return record("onShutdown", 0, nullptr, 1005); }
    DWORD onParamChange() override { return record("onParamChange", 0, nullptr, 1006); }
    DWORD onNetBindAdd(DWORD eventType) override { return record("onNetBindAdd", eventType, nullptr, 1007); }
    DWORD onNetBindRemove(DWORD eventType) override { return record("onNetBindRemove", eventType, nullptr, 1008); }
    DWORD onNetBindEnable(DWORD eventType) override { return record("onNetBindEnable", eventType, nullptr, 1009); }
    DWORD onNetBindDisable(DWORD eventType) override { return record("onNetBindDisable", eventType, nullptr, 1010); }
    DWORD onDeviceEvent(DWORD eventType, void* data) override { return record("onDeviceEvent", eventType, data, 1011); }
    DWORD onHardwareProfileChange(DWORD eventType) override {
        return record("onHardwareProfileChange", eventType, nullptr, 1012);
    }
    DWORD onPowerEvent(DWORD eventType, void* data) override { return record("onPowerEvent", eventType, data, 1013); }
    DWORD onSessionChange(DWORD eventType, void* data) override {
        return record("onSessionChange", eventType, data, 1014);
    }
    DWORD onCustomControl(DWORD control, DWORD eventType) override {
        // The control number is appended to the recorded name, so the table can tell which custom
        // code arrived; all custom codes share the result 1200.
        return record("onCustomControl" + std::to_string(control), eventType, nullptr, 1200);
    }

    // These fields hold the last call and keep their defaults (empty, 0, nullptr) when no
    // operation runs, which is what rows for unhandled controls expect.
    std::string called;
    DWORD eventType = 0;
    void* eventData = nullptr;

private:
    // Operations without event arguments pass 0 and nullptr here, so those are the values expected
    // in rows whose passes columns are false.
    DWORD record(const std::string& operation, DWORD type, void* data, DWORD result) {
        called = operation;
        eventType = type;
        eventData = data;
        return result;
    }
};

// Every row passes eventType 77 and &data, so the checks show which operations receive them. Codes
// 128, 200 and 255 reach onCustomControl, while 127 and 256 answer ERROR_CALL_NOT_IMPLEMENTED
// without calling anything. INTERROGATE answers NO_ERROR with no operation at all.
TEST(ServiceControlTest, EachControlReachesItsOperation) {
    int data = 0;
    const struct {
        DWORD control;
        const char* operation;
        DWORD result;
        bool passesEventType;
        bool passesEventData;
    } rows[] = {
        {SERVICE_CONTROL_STOP, "onStop", 1001, false, false},
        {SERVICE_CONTROL_PAUSE, "onPause", 1002, false, false},
        {SERVICE_CONTROL_CONTINUE, "onContinue", 1003, false, false},
        {SERVICE_CONTROL_SHUTDOWN, "onShutdown", 1005, false, false},
        {SERVICE_CONTROL_PARAMCHANGE, "onParamChange", 1006, false, false},
        {SERVICE_CONTROL_NETBINDADD, "onNetBindAdd", 1007, true, false},
        {SERVICE_CONTROL_NETBINDREMOVE, "onNetBindRemove", 1008, true, false},
        {SERVICE_CONTROL_NETBINDENABLE, "onNetBindEnable", 1009, true, false},
        {SERVICE_CONTROL_NETBINDDISABLE, "onNetBindDisable", 1010, true, false},
        {SERVICE_CONTROL_DEVICEEVENT, "onDeviceEvent", 1011, true, true},
        {SERVICE_CONTROL_HARDWAREPROFILECHANGE, "onHardwareProfileChange", 1012, true, false},
        {SERVICE_CONTROL_POWEREVENT, "onPowerEvent", 1013, true, true},
        {SERVICE_CONTROL_SESSIONCHANGE, "onSessionChange", 1014, true, true},
        {128, "onCustomControl128", 1200, true, false},
        {200, "onCustomControl200", 1200, true, false},
        {255, "onCustomControl255", 1200, true, false},
        {SERVICE_CONTROL_INTERROGATE, "", NO_ERROR, false, false},
        {15, "", ERROR_CALL_NOT_IMPLEMENTED, false, false},
        {127, "", ERROR_CALL_NOT_IMPLEMENTED, false, false},
        {256, "", ERROR_CALL_NOT_IMPLEMENTED, false, false},
    };
    for (const auto& row : rows) {
        // A fresh service per row keeps one row's recorded call from leaking into the next row's
        // checks.
        RecordingService service;
        // handlerEx is static and finds the service through its last argument.
        EXPECT_EQ(ServiceBase::handlerEx(row.control, 77, &data, &service), row.result) << row.control;
        EXPECT_EQ(service.called, row.operation) << row.control;
        EXPECT_EQ(service.eventType, row.passesEventType ? 77u : 0u) << row.control;
        EXPECT_EQ(service.eventData, row.passesEventData ? &data : nullptr) << row.control;
    }
}

// On a plain ServiceBase, STOP and INTERROGATE answer NO_ERROR and every other listed control
// answers 120; onStart answers NO_ERROR.
TEST(ServiceControlTest, DefaultOperationsAnswerNotImplemented) {
    ServiceBase service(kServiceName, kServiceDisplayName, SERVICE_WIN32_OWN_PROCESS, kControlsAccepted);
    const struct {
        DWORD control;
        DWORD result;
    } rows[] = {
        {SERVICE_CONTROL_STOP, NO_ERROR},     {SERVICE_CONTROL_PAUSE, 120},
        {SERVICE_CONTROL_CONTINUE, 120},      {SERVICE_CONTROL_INTERROGATE, NO_ERROR},
        {SERVICE_CONTROL_SHUTDOWN, 120},      {SERVICE_CONTROL_PARAMCHANGE, 120},
        {SERVICE_CONTROL_NETBINDADD, 120},    {SERVICE_CONTROL_DEVICEEVENT, 120},
        {SERVICE_CONTROL_SESSIONCHANGE, 120}, {200, 120},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(service.handleControl(row.control, 0, nullptr), row.result) << row.control;
    }
    EXPECT_EQ(service.onStart(0, nullptr), NO_ERROR);
}

// The two operations throw two kinds of value: a std::runtime_error from onStop and a plain int
// from onCustomControl.
class ThrowingService : public ServiceBase {
public:
    ThrowingService() : ServiceBase(kServiceName, kServiceDisplayName, SERVICE_WIN32_OWN_PROCESS, kControlsAccepted) {}
    DWORD onStop() override { throw std::runtime_error("stop failed"); }
    DWORD onCustomControl(DWORD, DWORD) override { throw 42; }
};

// Both kinds of throw come back as 1064 rather than leaving the handler. A null context pointer
// also gives 1064.
TEST(ServiceControlTest, ExceptionAnswersExceptionInService) {
    ThrowingService service;
    EXPECT_EQ(ServiceBase::handlerEx(SERVICE_CONTROL_STOP, 0, nullptr, &service), 1064u);
    EXPECT_EQ(service.handleControl(200, 0, nullptr), 1064u);
    EXPECT_EQ(ServiceBase::handlerEx(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), 1064u);
}

// services() lists live instances in construction order. second drops out of the list when its
// scope ends and its destructor runs.
TEST(ServiceListTest, ListsServicesInOrderOfConstruction) {
    ServiceBase first("first", "First", SERVICE_WIN32_OWN_PROCESS, kControlsAccepted);
    {
        ServiceBase second("second", "Second", SERVICE_WIN32_OWN_PROCESS, kControlsAccepted);
        EXPECT_EQ(ServiceBase::services(), (std::vector<ServiceBase*>{&first, &second}));
    }
    EXPECT_EQ(ServiceBase::services(), std::vector<ServiceBase*>{&first});
}

// In the console mode there is no status handle: nothing is stored or sent.
TEST(ServiceStatusTest, WithoutStatusHandleNothingHappens) {
    // setServiceStatus is called with states that differ from the constructor values, so unchanged
    // fields prove nothing was stored.
    ServiceBase service(kServiceName, kServiceDisplayName, SERVICE_WIN32_OWN_PROCESS, kControlsAccepted);
    service.setServiceStatus(SERVICE_RUNNING, 3, 1000);
    EXPECT_EQ(service.getStatus().dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(service.getStatus().dwWaitHint, 0u);
    EXPECT_EQ(service.getStatus().dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(service.getStatus().dwControlsAccepted, kControlsAccepted);
}

// ---- running under the service manager ----

// Reports its states like the program's service, with hooks around RUNNING.
class NotifyService : public ServiceBase {
public:
    NotifyService() : ServiceBase(kServiceName, kServiceDisplayName, SERVICE_WIN32_OWN_PROCESS, kControlsAccepted) {}

    // beforeRunning runs between START_PENDING and RUNNING. If it returns false, the service
    // reports STOPPED and onStart returns 1 without ever reaching RUNNING. afterRunning still runs
    // inside onStart, after RUNNING has been reported.
    DWORD onStart(DWORD argc, char** argv) override {
        startThread = std::this_thread::get_id();
        // argv holds argc C strings; each is copied into a std::string so the test can compare
        // them after the run.
        startArguments.assign(argv, argv + argc);
        setServiceStatus(SERVICE_START_PENDING, 0, 1000);
        if (!beforeRunning()) {
            setServiceStatus(SERVICE_STOPPED, 0, 0);
            return 1;
        }
        setServiceStatus(SERVICE_RUNNING, 0, 0);
        afterRunning();
        return 0;
    }

    // The state is read before this method's own reports, so stateAtStop shows the state the
    // dispatcher found when it sent the stop. Each of the two reports that follow becomes one
    // message on the socket.
    DWORD onStop() override {
        stopThread = std::this_thread::get_id();
        stateAtStop = getStatus().dwCurrentState;
        setServiceStatus(SERVICE_STOP_PENDING, 0, 1000);
        setServiceStatus(SERVICE_STOPPED, 0, 0);
        return 0;
    }

    // The default hooks let the start succeed with no extra action.
    std::function<bool()> beforeRunning = [] { return true; };
    std::function<void()> afterRunning = [] {};
    std::thread::id startThread;
    std::thread::id stopThread;
    std::vector<std::string> startArguments;
    // This stays 0 when onStop never runs.
    DWORD stateAtStop = 0;
};

class ServiceRunTest : public ::testing::Test {
protected:
    // As the program entry does before any other thread exists.
    void SetUp() override { ASSERT_EQ(blockStopSignals(), 0); }

    // std::launch::async gives runServices its own thread, and entryThread records it so tests can
    // compare where onStart and onStop ran. The returned future's destructor waits for that
    // thread.
    std::future<void> startDispatcher() {
        return std::async(std::launch::async, [this] {
            entryThread = std::this_thread::get_id();
            ServiceBase::runServices();
        });
    }

    // A dispatcher that does not return cannot be joined: end the process so
    // that the failure shows at once instead of as a timeout.
    static void expectReturns(const std::future<void>& run) {
        if (!waitFor(run)) {
            ADD_FAILURE() << "runServices did not return";
            // std::_Exit skips the flushing of stdio buffers, so the failure text is flushed first
            // or it could be lost.
            std::fflush(stdout);
            std::_Exit(1);
        }
    }

    TempRoot root;
    std::thread::id entryThread;
};

// With NOTIFY_SOCKET unset, runServices returns without calling onStart, so started stays false.
TEST_F(ServiceRunTest, OutsideTheServiceManagerReturnsAtOnce) {
    ::unsetenv("NOTIFY_SOCKET");
    NotifyService service;
    bool started = false;
    // The assignment yields true, so the start would go on if onStart were ever reached.
    service.beforeRunning = [&started] { return started = true; };
    const auto run = startDispatcher();
    expectReturns(run);
    EXPECT_FALSE(started);
}

// name labels the test case; signalNumber is the signal sent to the process; abstractSocket
// selects an '@' socket name instead of a file path.
struct StopCase {
    const char* name;
    int signalNumber;
    bool abstractSocket;
};

// ctest lists each case with this text, not the raw bytes of the structure.
void PrintTo(const StopCase& stopCase, std::ostream* out) { *out << stopCase.name; }

class ServiceStopTest : public ServiceRunTest, public ::testing::WithParamInterface<StopCase> {
protected:
    std::string socketName() const {
        // The process id in the abstract name keeps test processes running at the same time from
        // sharing one socket.
        return GetParam().abstractSocket ? "@quenmark-notify-" + std::to_string(::getpid()) : root.file("notify");
    }
};

// Each expected message matches one status report of NotifyService, from START_PENDING to STOPPED.
// The signal is sent only after READY arrives, so the service is RUNNING when it stops. Afterwards
// the test checks that argv held just the service name, that onStart ran off the entry thread, and
// that onStop ran on the entry thread.
TEST_P(ServiceStopTest, StopSignalStopsTheRunningService) {
    const NotifySocket manager(socketName());
    NotifyService service;
    const auto run = startDispatcher();

    EXPECT_EQ(manager.receive(), "STATUS=Starting");
    ASSERT_EQ(manager.receive(), "READY=1\nSTATUS=Running");
    // The signal targets the whole process. Threads inherit the signal mask of the thread that
    // creates them, and SetUp set that mask before any thread was started.
    ASSERT_EQ(::kill(::getpid(), GetParam().signalNumber), 0);
    EXPECT_EQ(manager.receive(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(manager.receive(), "STATUS=Stopped");
    expectReturns(run);

    EXPECT_EQ(service.startArguments, std::vector<std::string>{kServiceName});
    EXPECT_NE(service.startThread, entryThread);
    EXPECT_EQ(service.stopThread, entryThread);
    EXPECT_EQ(service.stateAtStop, SERVICE_RUNNING);
}

// The lambda gives each instance its StopCase name as suffix, combining SIGTERM with a path socket
// and SIGINT with an abstract one.
INSTANTIATE_TEST_SUITE_P(Signals, ServiceStopTest,
                         ::testing::Values(StopCase{"TerminateOnPathSocket", SIGTERM, false},
                                           StopCase{"InterruptOnAbstractSocket", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused start sends Starting and then Stopped with no READY. The dispatcher still returns, and
// stopThread keeps its default id because onStop never ran.
TEST_F(ServiceRunTest, FailedStartEndsTheDispatcherWithoutAStop) {
    const NotifySocket manager(root.file("notify"));
    NotifyService service;
    service.beforeRunning = [] { return false; };
    const auto run = startDispatcher();

    EXPECT_EQ(manager.receive(), "STATUS=Starting");
    EXPECT_EQ(manager.receive(), "STATUS=Stopped");
    expectReturns(run);
    EXPECT_EQ(service.stopThread, std::thread::id());
}

// SIGTERM stays in the pending set while it is blocked and not yet taken; this reports whether it
// is still there.
bool terminatePending() {
    sigset_t pending;
    ::sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1;
}

// Like the service manager, the dispatcher sends no stop to a service that is
// still starting; the stop comes once it runs.
TEST_F(ServiceRunTest, StopDuringStartIsHeldUntilTheServiceRuns) {
    const NotifySocket manager(root.file("notify"));
    NotifyService service;
    // SIGTERM is raised while the service is still starting. The hook then waits until the signal
    // has been taken before letting the start go on. The expected messages show the stop arriving
    // only after READY, and stateAtStop confirms RUNNING.
    service.beforeRunning = [] {
        ::kill(::getpid(), SIGTERM);
        return waitUntil([] { return !terminatePending(); });
    };
    const auto run = startDispatcher();

    EXPECT_EQ(manager.receive(), "STATUS=Starting");
    EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=Running");
    EXPECT_EQ(manager.receive(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(manager.receive(), "STATUS=Stopped");
    expectReturns(run);
    EXPECT_EQ(service.stateAtStop, SERVICE_RUNNING);
}

TEST_F(ServiceRunTest, InterrogateReportsTheStatusAgain) {
    const NotifySocket manager(root.file("notify"));
    NotifyService service;
    // This starts at 1 rather than NO_ERROR, so a missed interrogate call shows as a failure.
    DWORD interrogated = 1;
    service.afterRunning = [&service, &interrogated] {
        // INTERROGATE, handled right after RUNNING, makes the service send its current status
        // again; that is why "READY=1\nSTATUS=Running" is expected twice below.
        interrogated = service.handleControl(SERVICE_CONTROL_INTERROGATE, 0, nullptr);
    };
    const auto run = startDispatcher();

    EXPECT_EQ(manager.receive(), "STATUS=Starting");
    EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=Running");
    EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=Running");
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ(manager.receive(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(manager.receive(), "STATUS=Stopped");
    expectReturns(run);
    EXPECT_EQ(interrogated, NO_ERROR);
}

}  // namespace
