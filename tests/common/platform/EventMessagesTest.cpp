/*
 * Table test for formatEventMessage. Known ids give their text with %1 replaced by the first
 * insertion string. A missing string leaves %1 in place, inserted text is not expanded a second
 * time, extra strings are ignored, and an unknown id gives nullopt.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/platform/EventMessages.hpp"

namespace {

using namespace quenmark::platform;

TEST(EventMessagesTest, TextsWithTheirInsertionStrings) {
    const struct {
        const char* name;
        DWORD id;
        std::vector<std::string> strings;
        std::optional<std::string> expected;
    } rows[] = {
        {"category 1", 1, {}, "Orvo Wake On Lane Proxy service status"},
        {"category 2", 2, {}, "Orvo Wake On Lane Proxy General"},
        {"started", 100, {}, "Orvo Wake On Lane Proxy service has been successfully started."},
        {"stopped", 101, {}, "Orvo Wake On Lane Proxy service has been successfully shutdown."},
        {"start failed",
         102,
         {"Error binding to port 1444"},
         "Orvo Wake On Lane Proxy has failed to start. Error was: Error binding to port 1444"},
        {"empty insertion string", 102, {""}, "Orvo Wake On Lane Proxy has failed to start. Error was: "},
        {"no insertion string keeps the insert", 102, {}, "Orvo Wake On Lane Proxy has failed to start. Error was: %1"},
        {"inserts are not expanded again",
         102,
         {"%1 %% %2"},
         "Orvo Wake On Lane Proxy has failed to start. Error was: %1 %% %2"},
        {"extra strings are unused",
         1000,
         {"disk full", "unused"},
         "Orvo Wake On Lane Proxy encountered the following Error: disk full"},
        {"unknown id", 103, {"x"}, std::nullopt},
    };
    // Comparing optionals means a text returned for an unknown id fails just as a wrong or missing
    // text does.
    for (const auto& row : rows) {
        EXPECT_EQ(formatEventMessage(row.id, row.strings), row.expected) << row.name;
    }
}

}  // namespace
