// The Content-Disposition parser on header values, once on a fresh object and
// once more on the same object, as a response that meets the header twice.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/http/ContentDisposition.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {

using quenmark::fuzz::require;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

/// A file name keeps a separator only when it is nothing but a root: "/",
/// "\", or two separators and a server name.
bool isFinalComponent(const std::string& name) {
    if (name.find_first_of("/\\") == std::string::npos || name.size() == 1) {
        return true;
    }
    return name.size() >= 2 && isSeparator(name[0]) && isSeparator(name[1]) &&
           name.find_first_of("/\\", 2) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quenmark::fuzz::logEverythingNowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    quenmark::http::ContentDisposition disposition;
    require(disposition.parseContentDisposition(value, "[cid:1]  "), "the parse always succeeds");
    require(isFinalComponent(disposition.getFilename()), "the file name is a final path component");
    const auto parsedSize = disposition.getSize();
    require(parsedSize >= INT32_MIN && parsedSize <= INT32_MAX, "the size stays within 32 bits");
    disposition.parseContentDisposition(value, "[cid:1]  ");
    require(disposition.isParsed(), "a parse marks the object parsed");
    return 0;
}
