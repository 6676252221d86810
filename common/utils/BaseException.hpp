#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace quenmark::common {

/// Root of the system's own exceptions: a message, the place of the throw and
/// an optional system error number, rendered together by what().
class BaseException : public std::exception {
public:
    /// errorNumber 0 means none; line -1 means no place is given.
    BaseException(std::string message, std::string file, std::string function, std::int32_t line,
                  std::uint32_t errorNumber);
    ~BaseException() override;

    /// The multi-line description; valid until the next call or destruction.
    const char* what() const noexcept override;
    /// Name of the concrete class; empty for the base itself.
    virtual std::string getTypeName() const;
    /// The system's text for errorNumber, unchanged, or the fallback text.
    std::string errorNumberToText() const;

private:
    std::int32_t line;
    std::string file;
    std::string function;
    std::string message;
    std::uint32_t errorNumber;
    mutable std::string rendered;
};

}  // namespace quenmark::common
