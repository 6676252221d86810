#include <gtest/gtest.h>

#include <string>

#include "common/platform/ControlCharacters.hpp"

namespace {

TEST(ControlCharactersTest, EscapesControlCharactersForLogs) {
    struct Row {
        const char* name;
        std::string text;
        std::string escaped;
    };
    const Row rows[] = {
        {"plain", "AA:BB:CC", "AA:BB:CC"},
        {"line breaks", "a\nb\r\n", "a\\nb\\r\\n"},
        {"tab and escape", std::string("\t\x1b[2K"), "\\t\\x1b[2K"},
        {"nul and delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"backslash", "C:\\x", "C:\\\\x"},
        {"utf-8 stays", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(quenmark::platform::escapeControlCharacters(row.text), row.escaped) << row.name;
    }
}

}  // namespace
