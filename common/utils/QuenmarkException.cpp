/*
 * Middle layer of the exceptions: every argument goes on to BaseException, and what() prints
 * "QuenmarkException" unless a subclass names itself.
 */
#include "common/utils/QuenmarkException.hpp"

namespace quenmark {

QuenmarkException::QuenmarkException(const std::string& message, const std::string& file, const std::string& function,
                                     std::int32_t line, std::uint32_t errorNumber)
    : BaseException(message, file, function, line, errorNumber) {}

std::string QuenmarkException::getTypeName() const { return "QuenmarkException"; }

}  // namespace quenmark
