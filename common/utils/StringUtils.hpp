#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Encoding, joining and searching of byte strings. Byte data travels in
// std::string; text is UTF-8.
namespace quenmark::utils {

/// Standard base64 with "=" padding ("" gives "").
std::string base64Encode(const std::string& data);
/// Decodes base64, tolerating missing padding; throws
/// boost::archive::iterators::dataflow_exception for a character outside the alphabet.
std::string base64Decode(const std::string& text);
/// base64 with "-" and "_" for "+" and "/", without padding.
std::string base64UrlEncode(const std::string& data);
/// Decodes base64url, padded or not; throws like base64Decode.
std::string base64UrlDecode(std::string text);

/// The bytes written as pairs of hexadecimal digits ("414A" gives "AJ"); a pair
/// that is no number gives 0. Throws std::runtime_error for an odd length.
std::string hexToString(const std::string& hex);
/// Every byte as two lower-case hexadecimal digits; "" when length <= 0.
std::string bytesToHexString(const unsigned char* data, std::int32_t length);

/// The items with separator between each two of them.
std::string joinStrings(const std::vector<std::string>& items, std::string separator);

/// Whether a and b are equal when the letters A to Z count as a to z, which
/// is what a case-insensitive comparison in the classic locale does. Other
/// bytes compare as they are.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

/// The first place in data[0, length) where needle fits and compares equal in
/// a strncmp comparison, or null. An empty needle matches at the start of any
/// non-empty buffer.
const char* findInBuffer(const char* data, std::size_t length, const char* needle, std::size_t needleLength);

}  // namespace quenmark::utils
