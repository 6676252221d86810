#pragma once

#include <cstdint>
#include <string>

#include "common/utils/QuenmarkException.hpp"

namespace quenmark::http {

/// Raised by the HTTP parser for an empty or malformed header block.
class HttpParsingException : public QuenmarkException {
public:
    HttpParsingException(const std::string& message, const std::string& file, const std::string& function,
                         std::int32_t line, std::uint32_t errorNumber);
    /// "HttpParsingException".
    std::string getTypeName() const override;
};

}  // namespace quenmark::http
