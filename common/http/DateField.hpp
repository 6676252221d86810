#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quenmark::http {

/// A date header with a text view and a time view (seconds since 1970 UTC,
/// 0 meaning not set). Each view is converted from the other on first demand
/// and cached; a text that cannot be read caches -1.
class DateField {
public:
    /// The text, formatted from the time view when only that is set.
    const std::string& text() const;
    /// The time, parsed from the text when only that is set.
    std::int64_t time() const;
    /// True when the text is not empty or the time is not 0.
    bool has() const { return !dateText.empty() || dateTime != 0; }
    /// Stores the text and forgets the time.
    void setText(std::string value);
    /// Stores the time and forgets the text.
    void setTime(std::int64_t seconds);
    /// Empties the text and sets the time to 0.
    void clear();

private:
    mutable std::string dateText;
    mutable std::int64_t dateTime = 0;
};

}  // namespace quenmark::http
