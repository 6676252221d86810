#pragma once

#include <ostream>
#include <string>

namespace quenmark::http {

/// Writes name, value and "\r\n"; name carries its ": ".
inline void writeHeaderLine(std::ostream& out, const char* name, const std::string& value) {
    out << name << value << "\r\n";
}

/// Writes the header line only when the value is not empty.
inline void writeHeaderLineIfSet(std::ostream& out, const char* name, const std::string& value) {
    if (!value.empty()) {
        writeHeaderLine(out, name, value);
    }
}

}  // namespace quenmark::http
