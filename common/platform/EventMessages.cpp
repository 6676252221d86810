/*
 * Looks up a message id in a fixed table and expands its inserts. "%%" becomes "%", "%1" to "%99"
 * take the matching insertion string, and anything else is copied as it stands.
 */
#include "common/platform/EventMessages.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace quenmark::platform {

namespace {

// The spellings are those the event viewer has always shown; keep them.
constexpr std::array<std::pair<DWORD, const char*>, 6> kMessageTable{{
    {kCategoryServiceStatus, "Orvo Wake On Lane Proxy service status"},
    {kCategoryGeneral, "Orvo Wake On Lane Proxy General"},
    {kEventServiceStarted, "Orvo Wake On Lane Proxy service has been successfully started."},
    {kEventServiceStopped, "Orvo Wake On Lane Proxy service has been successfully shutdown."},
    {kEventServiceStartFailed, "Orvo Wake On Lane Proxy has failed to start. Error was: %1"},
    {kEventGeneralError, "Orvo Wake On Lane Proxy encountered the following Error: %1"},
}};

// A linear scan where the first entry with the id wins; an unknown id gives nothing.
std::optional<std::string> messageTemplate(const DWORD messageId) {
    for (const auto& [id, text] : kMessageTable) {
        if (id == messageId) {
            return std::string(text);
        }
    }
    return std::nullopt;
}

bool isDigit(const char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::optional<std::string> formatEventMessage(const DWORD messageId, const std::vector<std::string>& insertionStrings) {
    const auto text = messageTemplate(messageId);
    if (!text) {
        return std::nullopt;
    }
    std::string result;
    std::size_t position = 0;
    while (position < text->size()) {
        const char c = (*text)[position];
        const bool escape = c == '%' && position + 1 < text->size();
        if (escape && (*text)[position + 1] == '%') {
            result += '%';
            position += 2;
            continue;
        }
        // A lone '%', a '%' at the end, or "%0" is copied as a plain character, since inserts
        // count from 1.
        if (!escape || !isDigit((*text)[position + 1]) || (*text)[position + 1] == '0') {
            result += c;
            ++position;
            continue;
        }
        // An insert is one or two digits: "%1" to "%99".
        std::size_t end = position + 2;
        if (end < text->size() && isDigit((*text)[end])) {
            ++end;
        }
        // For example, "%12" with two strings gives index 12, which is greater than 2, so "%12"
        // itself is kept. An index of 1 or 2 takes that string, which is not scanned again.
        const std::size_t index = std::stoul(text->substr(position + 1, end - position - 1));
        result +=
            index <= insertionStrings.size() ? insertionStrings[index - 1] : text->substr(position, end - position);
        position = end;
    }
    return result;
}

}  // namespace quenmark::platform
