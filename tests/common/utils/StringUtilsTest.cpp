/*
 * Table-driven checks of the string helpers: standard and URL-safe base64 both ways, hex text to
 * bytes and back, joining, searching a byte buffer, and ASCII case-insensitive comparison. Each
 * row is checked on its own and labelled with its input, so a failure names the case.
 */
#include <gtest/gtest.h>

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils/StringUtils.hpp"

namespace {

using namespace quenmark::utils;
using boost::archive::iterators::dataflow_exception;

struct Conversion {
    std::string input;
    std::string output;
};

TEST(StringUtilsTest, Base64Encode) {
    // Every three bytes become four characters. A final one or two bytes become two or three
    // characters padded with '=' to four, so "A" gives "QQ==" and "ABCD" gives "QUJD" then "RA==".
    const Conversion rows[] = {
        {"", ""},
        {"A", "QQ=="},
        {"AB", "QUI="},
        {"ABC", "QUJD"},
        {"ABCD", "QUJDRA=="},
        {"\xFB\xEF\xBE", "++++"},
        {"\xFF\xFF\xFF", "////"},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xFF", "/w=="},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(base64Encode(row.input), row.output) << row.input;
    }
}

TEST(StringUtilsTest, Base64Decode) {
    // Padding is optional: "QQ", "QQ=" and "QQ==" all give "A". Padding in the middle does not end
    // decoding, so "QQ==QQ==" gives four bytes with zero bytes where the pads were.
    const Conversion rows[] = {
        {"", ""},
        {"QQ", "A"},
        {"QQ=", "A"},
        {"QQ==", "A"},
        {"QUI", "AB"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"QUJDRA", "ABCD"},
        {"QUJDREU", "ABCDE"},
        {"QQ==QQ==", std::string("A\0\0A", 4)},
        {"Q", "\x40"},
        {"++++", "\xFB\xEF\xBE"},
        {"////", "\xFF\xFF\xFF"},
        {"AAAA", std::string("\0\0\0", 3)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(base64Decode(row.input), row.output) << row.input;
    }
}

TEST(StringUtilsTest, Base64DecodeRejectsCharactersOutsideTheAlphabet) {
    // Whitespace, a trailing newline, the URL-safe '-' and '_', non-ASCII bytes and an embedded
    // zero byte are all rejected with boost's dataflow_exception rather than skipped.
    const std::string inputs[] = {"QQ ==", "QU-I", "QU_I", "QQ==\n", "QU\xC3\xA9", std::string("QU\0I", 4)};
    for (const auto& input : inputs) {
        try {
            base64Decode(input);
            ADD_FAILURE() << "no exception for " << input;
        } catch (const dataflow_exception& error) {
            EXPECT_STREQ(error.what(), "attempt to decode a value not in base64 char set") << input;
        }
    }
    EXPECT_THROW(base64UrlDecode("QU I"), dataflow_exception);
    EXPECT_EQ(base64UrlDecode("QU+/"), "AO\xBF") << "the standard alphabet passes through";
}

TEST(StringUtilsTest, Base64Url) {
    // URL-safe encoding uses '-' and '_' where the standard alphabet has '+' and '/', and writes
    // no padding, so "A" gives "QQ". Each row is also decoded back to its input.
    const Conversion rows[] = {
        {"", ""},
        {"A", "QQ"},
        {"AB", "QUI"},
        {"ABC", "QUJD"},
        {"\xFB\xEF\xBE", "----"},
        {"\xFF\xFF\xFF", "____"},
        {"\xFB\xFF", "-_8"},
        {std::string("\x00\x11\x22\x33\x44\x55", 6), "ABEiM0RV"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(base64UrlEncode(row.input), row.output) << row.output;
        EXPECT_EQ(base64UrlDecode(row.output), row.input) << row.output;
    }
    EXPECT_EQ(base64UrlDecode("QQ=="), "A") << "padding is accepted";
    EXPECT_EQ(base64UrlDecode("QUJDREU"), "ABCDE");
}

TEST(StringUtilsTest, Base64RoundTripsEveryByte) {
    std::string all;
    for (int byte = 0; byte < 256; ++byte) {
        all.push_back(static_cast<char>(byte));
    }
    for (std::size_t length = 0; length <= 6; ++length) {
        // Putting 0 to 6 bytes in front of all 256 values gives lengths 256 to 262. That covers
        // every remainder modulo 3, and so every padding case, with every byte value present.
        const std::string data = all.substr(250 - length, length) + all;
        EXPECT_EQ(base64Decode(base64Encode(data)), data) << length;
        EXPECT_EQ(base64UrlDecode(base64UrlEncode(data)), data) << length;
    }
}

TEST(StringUtilsTest, HexToString) {
    // Each two hex digits make one byte, upper or lower case. Each pair is parsed on its own: a
    // pair with no leading digit gives 0, and parsing stops at the first non-hex character, so
    // "4g" gives 4.
    const Conversion rows[] = {
        {"", ""},
        {"414A", "AJ"},
        {"414a", "AJ"},
        {"00ff", std::string("\0\xFF", 2)},
        {"zz41", std::string("\0A", 2)},  // a pair that is no number gives 0
        {"4g", "\x04"},                   // extraction stops at the first non-digit
    };
    for (const auto& row : rows) {
        EXPECT_EQ(hexToString(row.input), row.output) << row.input;
    }
    // An odd number of digits throws std::runtime_error with this exact message instead of
    // dropping the last digit.
    for (const std::string odd : {"414", "4"}) {
        try {
            hexToString(odd);
            ADD_FAILURE() << "no exception for " << odd;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "String is not valid length ...");
        }
    }
}

TEST(StringUtilsTest, BytesToHexString) {
    const unsigned char bytes[] = {0x0a, 0xff, 0x00, 0x41};
    // Each byte becomes two lowercase digits, zero-padded. A length of 0 or below gives an empty
    // string, and a null pointer with length 0 is accepted.
    EXPECT_EQ(bytesToHexString(bytes, 4), "0aff0041");
    EXPECT_EQ(bytesToHexString(bytes, 1), "0a");
    EXPECT_EQ(bytesToHexString(bytes, 0), "");
    EXPECT_EQ(bytesToHexString(bytes, -1), "");
    EXPECT_EQ(bytesToHexString(nullptr, 0), "");
}

TEST(StringUtilsTest, JoinStrings) {
    EXPECT_EQ(joinStrings({}, ","), "");
    EXPECT_EQ(joinStrings({"a"}, ","), "a");
    EXPECT_EQ(joinStrings({"a", "b", "c"}, ", "), "a, b, c");
    // The separator goes only between elements, so two empty strings join to the separator alone.
    EXPECT_EQ(joinStrings({"", ""}, "-"), "-");
}

TEST(StringUtilsTest, FindInBuffer) {
    struct Row {
        const char* name;
        std::string buffer;
        std::string needle;
        long position;  // -1: not found
    };
    // Positions are offsets from the buffer start. In the first row the request line and its CRLF
    // take 16 bytes and "Host: x" ends at 23, where the marker starts. An empty needle matches at
    // 0 in a non-empty buffer but not in an empty one.
    const Row rows[] = {
        {"end of header block at the buffer's end", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n", 23},
        {"only \\r\\n\\r fits", "GET / HTTP/1.1\r\n\r", "\r\n\r\n", -1},
        {"first of two", "ab\r\n\r\ncd\r\n\r\n", "\r\n\r\n", 2},
        {"at the start", "xyz", "xy", 0},
        {"needle longer than the buffer", "ab", "abc", -1},
        {"empty buffer", "", "a", -1},
        {"empty needle in a non-empty buffer", "ab", "", 0},
        {"empty needle in an empty buffer", "", "", -1},
        {"zero bytes present in both end the comparison", std::string("a\0x", 3), std::string("a\0y", 3), 0},
    };
    for (const auto& row : rows) {
        const char* found = findInBuffer(row.buffer.data(), row.buffer.size(), row.needle.data(), row.needle.size());
        const long position = found == nullptr ? -1 : static_cast<long>(found - row.buffer.data());
        EXPECT_EQ(position, row.position) << row.name;
    }
}

TEST(StringUtilsTest, EqualsIgnoringCaseFoldsOnlyAsciiLetters) {
    struct Row {
        std::string a;
        std::string b;
        bool equal;
    };
    // Only A-Z and a-z fold: '[' and '{' differ by the same bit as a case pair but stay unequal,
    // and so do bytes above 127. Each row is checked both ways round.
    const Row rows[] = {
        {"/status", "/status", true},
        {"/STATUS", "/status", true},
        {"/Status", "/sTATUs", true},
        {"/status", "/statu", false},
        {"/status/", "/status", false},
        {"", "", true},
        {"chunked", "CHUNKED", true},
        {"chunked", " chunked", false},
        {"[", "{", false},
        {"\xC4", "\xE4", false},
        {std::string("a\0b", 3), std::string("A\0B", 3), true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(equalsIgnoringCase(row.a, row.b), row.equal) << "'" << row.a << "' / '" << row.b << "'";
        EXPECT_EQ(equalsIgnoringCase(row.b, row.a), row.equal) << "'" << row.b << "' / '" << row.a << "'";
    }
}

TEST(StringUtilsTest, FindInBufferReadsNothingPastTheBuffer) {
    // The buffer is a prefix of a larger array: a match past its end must not be found.
    const char data[] = "abcdef";
    // With size 4 the buffer ends before 'e', so "de" is not found even though the array goes on;
    // size 5 takes it in and finds it at 3.
    EXPECT_EQ(findInBuffer(data, 4, "de", 2), nullptr);
    EXPECT_EQ(findInBuffer(data, 5, "de", 2), data + 3);
    EXPECT_EQ(findInBuffer(data, 0, "", 0), nullptr);
}

}  // namespace
