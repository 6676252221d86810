/*
 * Exception for a bad HTTP header block: every argument goes on to QuenmarkException, and what()
 * prints "HttpParsingException" as its type.
 */
#include "common/utils/HttpParsingException.hpp"

namespace quenmark::http {

HttpParsingException::HttpParsingException(const std::string& message, const std::string& file,
                                           const std::string& function, std::int32_t line, std::uint32_t errorNumber)
    : QuenmarkException(message, file, function, line, errorNumber) {}

std::string HttpParsingException::getTypeName() const { return "HttpParsingException"; }

}  // namespace quenmark::http
