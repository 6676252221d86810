/*
 * Keeps the parts of an exception and renders them in what() as one text: the type name, the place
 * of the throw, the message and, for a nonzero error number, the system's description of it.
 */
#include "common/utils/BaseException.hpp"

#include "common/platform/SystemInfo.hpp"

namespace quenmark::common {

BaseException::BaseException(std::string message, std::string file, std::string function, std::int32_t line,
                             std::uint32_t errorNumber)
    : line(line),
      file(std::move(file)),
      function(std::move(function)),
      message(std::move(message)),
      errorNumber(errorNumber) {}

BaseException::~BaseException() = default;

std::string BaseException::getTypeName() const { return ""; }

std::string BaseException::errorNumberToText() const {
    const auto text = platform::systemErrorText(static_cast<int>(errorNumber));
    // The fallback stands in when the platform has no text for the number.
    return text ? *text : "Error while converting errornumber to string!";
}

const char* BaseException::what() const noexcept {
    try {
        const std::string typeName = getTypeName();
        std::string text = "\n";
        text += typeName.empty() ? "Exception" : typeName;
        text += "\n";
        if (line == -1) {
            text += " thrown.";
        } else {
            text += " thrown at " + file + "/" + function + "/" + std::to_string(line) + ".";
        }
        text += "\nMessage was: " + message;
        if (errorNumber != 0) {
            const std::string description = errorNumberToText();
            text += "\nError code: " + std::to_string(errorNumber) + "\nError description: " + description;
        }
        // The text lives in a mutable member so the returned pointer outlives this call, and it is
        // replaced only once rendering has fully succeeded.
        rendered = std::move(text);
    } catch (...) {
        // Out of memory while rendering: keep whatever was rendered before.
    }
    return rendered.c_str();
}

}  // namespace quenmark::common
