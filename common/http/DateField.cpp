#include "common/http/DateField.hpp"

#include "common/http/HttpDateTimeParser.hpp"

namespace quenmark::http {

const std::string& DateField::text() const {
    if (dateText.empty() && dateTime != 0) {
        try {
            dateText = HttpDateTimeParser::toHTTPDate(dateTime, "");
        } catch (...) {
            // A date view never raises; the text stays empty and is tried again next time.
        }
    }
    return dateText;
}

std::int64_t DateField::time() const {
    if (dateTime == 0 && !dateText.empty()) {
        try {
            dateTime = HttpDateTimeParser::fromHTTPDate(dateText, "");
        } catch (...) {
            // A date view never raises; the time stays 0.
        }
    }
    return dateTime;
}

void DateField::setText(std::string value) {
    dateText = std::move(value);
    dateTime = 0;
}

void DateField::setTime(std::int64_t seconds) {
    dateTime = seconds;
    dateText.clear();
}

void DateField::clear() {
    dateText.clear();
    dateTime = 0;
}

}  // namespace quenmark::http
