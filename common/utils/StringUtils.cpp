/*
 * Byte-string helpers: base64 built on Boost's transform_width iterators with the padding handled
 * by hand, hex conversion through string streams, joining, ASCII-only case-insensitive comparison
 * and a bounded substring search. The url variants only swap characters and padding around the
 * standard pair, so both forms share one encoder and one decoder.
 */
#include "common/utils/StringUtils.hpp"

#include <algorithm>
#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace quenmark::utils {

namespace {

namespace iterators = boost::archive::iterators;
using Base64Encoder = iterators::base64_from_binary<iterators::transform_width<std::string::const_iterator, 6, 8>>;
using Base64Decoder = iterators::transform_width<iterators::binary_from_base64<std::string::const_iterator>, 8, 6>;

}  // namespace

std::string base64Encode(const std::string& data) {
    std::string text(Base64Encoder(data.begin()), Base64Encoder(data.end()));
    // Boost's encoder writes no padding; 4 bytes give 6 characters and (3 - 1) % 3 = 2 "=" signs,
    // while a length that is a multiple of 3 adds none.
    return text.append((3 - data.size() % 3) % 3, '=');
}

std::string base64Decode(const std::string& text) {
    if (text.empty()) {
        return "";
    }
    std::string padded = text;
    // Short input is filled up to four characters and longer input of odd length gets one "=", so
    // "QQ" becomes "QQ==".
    if (padded.size() < 4) {
        padded.append(4 - padded.size(), '=');
    } else if (padded.size() % 2 != 0) {
        padded.push_back('=');
    }
    // "=" decodes as zero bits; the pad characters at the end mark the bytes to drop.
    std::string data(Base64Decoder(padded.cbegin()), Base64Decoder(padded.cend()));
    // Only the last four characters are counted: "QQ==" decodes to 3 bytes, 'A' and two zero
    // bytes, and the count of 2 cuts those zeros off.
    const auto padCount = static_cast<std::size_t>(std::count(padded.end() - 4, padded.end(), '='));
    // At most two bytes are dropped, and never more than were decoded.
    data.resize(data.size() - std::min<std::size_t>({padCount, 2, data.size()}));
    return data;
}

std::string base64UrlEncode(const std::string& data) {
    std::string text = base64Encode(data);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    // Cutting at the first "=" drops the padding; with none, npos keeps the whole text.
    return text.substr(0, text.find('='));
}

std::string base64UrlDecode(std::string text) {
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    // Restores padding to a multiple of four, so 6 characters get 2 signs.
    text.append((4 - text.size() % 4) % 4, '=');
    return base64Decode(text);
}

std::string hexToString(const std::string& hex) {
    if (hex.size() % 2 != 0) {
        throw std::runtime_error("String is not valid length ...");
    }
    std::string data;
    data.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // Each pair gets its own stream, so a pair that fails to parse cannot affect the next one.
        std::istringstream pair(hex.substr(i, 2));
        unsigned int value = 0;
        pair >> std::hex >> value;
        // The mask keeps only the low byte of the parsed value.
        data.push_back(static_cast<char>(value & 0xFFu));
    }
    return data;
}

std::string bytesToHexString(const unsigned char* data, std::int32_t length) {
    std::ostringstream text;
    text << std::hex << std::setfill('0');
    for (std::int32_t i = 0; i < length; ++i) {
        // The cast prints the byte as a number rather than a character, and setw is given each
        // time because it lasts for one output only.
        text << std::setw(2) << static_cast<unsigned int>(data[i]);
    }
    return text.str();
}

std::string joinStrings(const std::vector<std::string>& items, std::string separator) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes before every item but the first, so an empty list gives "" and a
        // single item comes back alone.
        if (i != 0) {
            text += separator;
        }
        text += items[i];
    }
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Only ASCII A to Z are folded, so the result does not depend on the locale or on whether char
    // is signed.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&lower](char x, char y) { return lower(x) == lower(y); });
}

const char* findInBuffer(const char* data, std::size_t length, const char* needle, std::size_t needleLength) {
    // Written as needleLength <= length - p so that a needle longer than the buffer cannot wrap around.
    for (std::size_t p = 0; p < length && needleLength <= length - p; ++p) {
        if (std::strncmp(data + p, needle, needleLength) == 0) {
            return data + p;
        }
    }
    return nullptr;
}

}  // namespace quenmark::utils
