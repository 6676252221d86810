#pragma once

#include <cstdint>
#include <string>

#include "common/utils/QuenmarkException.hpp"

namespace quenmark::http {

/// Raised when a requested cookie is absent.
class CookieException : public QuenmarkException {
public:
    CookieException(const std::string& message, const std::string& file, const std::string& function, std::int32_t line,
                    std::uint32_t errorNumber);
    /// "CookieException".
    std::string getTypeName() const override;
};

}  // namespace quenmark::http
