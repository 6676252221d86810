#include "common/platform/ControlCharacters.hpp"

#include <string>

namespace quenmark::platform {

std::string escapeControlCharacters(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            escaped += "\\x";
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0x0f];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string escapeClientText(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return escapeControlCharacters(text);
    }
    // Back to the start of a UTF-8 character that the cut would split (at most
    // three continuation bytes; binary text is cut where it is).
    std::size_t cut = maxBytes;
    while (cut > 0 && maxBytes - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        cut = maxBytes;
    }
    // "\xE2\x80\xA6" is the ellipsis in UTF-8.
    return escapeControlCharacters(text.substr(0, cut)) + "\xE2\x80\xA6 (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace quenmark::platform
