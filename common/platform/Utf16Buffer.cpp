/*
 * Converts between UTF-8 and UTF-16 with Boost.Locale, skipping ill-formed input, and mimics
 * reading a UTF-16 value through a buffer sized in bytes.
 */
#include "common/platform/Utf16Buffer.hpp"

#include <boost/locale/encoding_utf.hpp>
#include <cerrno>

namespace quenmark::platform {

std::u16string toUtf16(const std::string& utf8) {
    return boost::locale::conv::utf_to_utf<char16_t>(utf8, boost::locale::conv::skip);
}

int readUtf16Buffer(const std::u16string& data, std::size_t bufferBytes, std::string& text) {
    // The byte size is rounded down to whole units: 7 bytes hold 3 units, so 4 units of data give
    // ERANGE.
    if (data.size() > bufferBytes / sizeof(char16_t)) {
        return ERANGE;
    }
    const std::u16string units = data.substr(0, data.find(u'\0'));
    text = boost::locale::conv::utf_to_utf<char>(units, boost::locale::conv::skip);
    return 0;
}

}  // namespace quenmark::platform
