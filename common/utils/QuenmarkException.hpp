#pragma once

#include <cstdint>
#include <string>

#include "common/utils/BaseException.hpp"

namespace quenmark {

/// Base of the system's typed exceptions; catch it to take all of them at once.
class QuenmarkException : public common::BaseException {
public:
    QuenmarkException(const std::string& message, const std::string& file, const std::string& function,
                      std::int32_t line, std::uint32_t errorNumber);
    /// "QuenmarkException".
    std::string getTypeName() const override;
};

}  // namespace quenmark
