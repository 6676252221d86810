/*
 * Exception for a missing cookie: every argument goes on to QuenmarkException, and the name
 * "CookieException" is what what() prints as its type.
 */
#include "common/utils/CookieException.hpp"

namespace quenmark::http {

CookieException::CookieException(const std::string& message, const std::string& file, const std::string& function,
                                 std::int32_t line, std::uint32_t errorNumber)
    : QuenmarkException(message, file, function, line, errorNumber) {}

std::string CookieException::getTypeName() const { return "CookieException"; }

}  // namespace quenmark::http
