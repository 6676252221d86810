#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/platform/WindowsTypes.hpp"

// The program's message table: the texts of the event log's categories and
// events, by message id.
namespace quenmark::platform {

/// Message id of the category "service status".
inline constexpr DWORD kCategoryServiceStatus = 1;
/// Message id of the category "general".
inline constexpr DWORD kCategoryGeneral = 2;
/// Event: the service has started.
inline constexpr DWORD kEventServiceStarted = 100;
/// Event: the service has stopped.
inline constexpr DWORD kEventServiceStopped = 101;
/// Event: the service failed to start; %1 is the error.
inline constexpr DWORD kEventServiceStartFailed = 102;
/// Event: a general error; %1 is the error.
inline constexpr DWORD kEventGeneralError = 1000;

/// The message's text with "%1" to "%99" replaced by the insertion strings
/// (taken as they are, never expanded again) and "%%" by "%"; an insert
/// without a string stays as written. Nothing when the table has no such id.
std::optional<std::string> formatEventMessage(DWORD messageId, const std::vector<std::string>& insertionStrings);

}  // namespace quenmark::platform
