/*
 * Turns system error numbers into trimmed text and reads the operating system's product name
 * through platform::ProductNameSource. The source is opened and then queried; a nonzero status
 * from either step is printed to standard error with its code and text and gives "".
 */
#include "common/utils/SystemUtils.hpp"

#include <boost/algorithm/string/trim.hpp>
#include <cstddef>
#include <cstdio>

#include "common/platform/SystemInfo.hpp"

namespace quenmark::utils {

namespace {

// 255 UTF-16 units, as the product name has always been read.
constexpr std::size_t kProductNameBufferBytes = 510;

}  // namespace

std::string errorNumberToString(std::int32_t errorNumber) {
    const auto text = platform::systemErrorText(errorNumber);
    // No text from the platform gives the fixed message instead of an empty string.
    if (!text) {
        return "Error while converting error-number to string!";
    }
    return boost::algorithm::trim_copy(*text);
}

std::string getWindowsVersion() {
    platform::ProductNameSource source;
    const int openStatus = source.open();
    // The query needs an opened source, so a failed open ends the read before any query.
    if (openStatus != 0) {
        std::fprintf(stderr, "Cant get Windows Version! The error code was: '%lu'. Error was: %s\n",
                     static_cast<unsigned long>(openStatus), errorNumberToString(openStatus).c_str());
        return "";
    }
    std::string productName;
    const int queryStatus = source.query(kProductNameBufferBytes, productName);
    if (queryStatus != 0) {
        std::fprintf(stderr, "Cant get Windows Version! The error code was: '%lu'. Error was: '%s'\n",
                     static_cast<unsigned long>(queryStatus), errorNumberToString(queryStatus).c_str());
        return "";
    }
    return productName;
}

}  // namespace quenmark::utils
