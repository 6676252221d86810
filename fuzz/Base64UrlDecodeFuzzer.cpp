// base64url decoding of client text (the MAC address and SecureOn password of
// the Wake-on-LAN route), and the encoder's round trip through the decoder.

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/utils/StringUtils.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {

using quenmark::fuzz::require;

void decodeText(const std::string& text) {
    try {
        static_cast<void>(quenmark::utils::base64UrlDecode(text));
    } catch (const boost::archive::iterators::dataflow_exception&) {
        // a character outside the alphabet: the handler answers 500
    }
    try {
        static_cast<void>(quenmark::utils::base64Decode(text));
    } catch (const boost::archive::iterators::dataflow_exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    decodeText(bytes);
    const std::string url = quenmark::utils::base64UrlEncode(bytes);
    require(quenmark::utils::base64UrlDecode(url) == bytes, "base64url decoding restores what was encoded");
    const std::string standard = quenmark::utils::base64Encode(bytes);
    require(quenmark::utils::base64Decode(standard) == bytes, "base64 decoding restores what was encoded");
    return 0;
}
