#pragma once

#include "common/platform/WindowsTypes.hpp"

namespace quenmark::platform {

/// A console control handler (HandlerRoutine). It runs inside a signal
/// handler, so it may only do async-signal-safe work, such as storing to a
/// lock-free atomic flag. Its result is not used: no console signal ends the
/// process.
using ConsoleCtrlHandler = bool (*)(DWORD ctrlType);

/// Installs the console control handler (SetConsoleCtrlHandler): SIGINT is
/// CTRL_C_EVENT; SIGTERM and SIGHUP arrive as CTRL_C_EVENT too, so that they
/// end a console run the same clean way (nothing kills the process after the
/// handler); SIGQUIT arrives as CTRL_BREAK_EVENT. A later call replaces the
/// handler. The four signals are unblocked in the calling thread, which
/// should be the one that polls the handler's flag. 0, EINVAL for a null
/// handler, or the errno value of the failing call.
int setConsoleCtrlHandler(ConsoleCtrlHandler handler);

}  // namespace quenmark::platform
