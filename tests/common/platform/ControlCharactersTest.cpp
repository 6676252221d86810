/*
 * Table tests for the log-escaping helpers. escapeControlCharacters rewrites control bytes and
 * backslashes as escape sequences and leaves printable and UTF-8 bytes unchanged. escapeClientText
 * also cuts the text at a byte bound and appends an ellipsis and the full length.
 */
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
    // Newline, carriage return and tab get named escapes, other control bytes including NUL and
    // DEL become \xNN, and a backslash is doubled so that an escape already in the input cannot
    // pass for one made here.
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

// No client can make a log line large: the quote stops at the bound, says so
// and gives the full length.
TEST(ControlCharactersTest, ClientTextIsCutAfterTheBoundAndEscaped) {
    struct Row {
        const char* name;
        std::string text;
        std::size_t maxBytes;
        std::string quoted;
    };
    const std::string ellipsis = "\xE2\x80\xA6";
    // The bound counts input bytes before escaping: with bound 3, "a\nb\ncd" keeps "a\nb", which
    // prints as a\\nb. A cut inside a UTF-8 sequence moves back to the sequence's start, giving
    // "ab" for bound 3, but bytes that are not valid UTF-8 are cut exactly at the bound. Bound 0
    // quotes nothing and still gives the length.
    const Row rows[] = {
        {"short text whole", "AA:BB", 17, "AA:BB"},
        {"exactly the bound", std::string(256, 'a'), 256, std::string(256, 'a')},
        {"one byte more", std::string(257, 'a'), 256, std::string(256, 'a') + ellipsis + " (257 bytes)"},
        {"48 KiB", std::string(49152, 'x'), 256, std::string(256, 'x') + ellipsis + " (49152 bytes)"},
        {"escaped after the cut", "a\nb\ncd", 3, "a\\nb" + ellipsis + " (6 bytes)"},
        {"no split UTF-8 character", "ab\xC3\xBC", 3, "ab" + ellipsis + " (4 bytes)"},
        {"binary cut where it is", std::string(6, '\x80'), 4, "\x80\x80\x80\x80" + ellipsis + " (6 bytes)"},
        {"nothing quoted", "secret", 0, ellipsis + " (6 bytes)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(quenmark::platform::escapeClientText(row.text, row.maxBytes), row.quoted) << row.name;
    }
    // Without a bound, 256 bytes are kept, so 300 bytes give 256 bytes, the ellipsis and "(300
    // bytes)".
    EXPECT_EQ(quenmark::platform::escapeClientText(std::string(300, 'y')),
              std::string(256, 'y') + ellipsis + " (300 bytes)")
        << "256 bytes by default";
}

}  // namespace
