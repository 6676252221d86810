/*
 * Keeps a list header as one comma-joined text; add and setList append elements, list splits them
 * back. Example: add "a", add "b" gives "a,b".
 */
#include "common/http/ListField.hpp"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

namespace quenmark::http {

std::vector<std::string> ListField::list() const {
    std::vector<std::string> elements;
    // Adjacent commas merge, so "a,,b" gives "a" and "b".
    boost::algorithm::split(elements, joined, boost::algorithm::is_any_of(","), boost::algorithm::token_compress_on);
    return elements;
}

void ListField::add(const std::string& element) {
    if (!joined.empty()) {
        joined += ',';
    }
    joined += element;
}

void ListField::setList(const std::vector<std::string>& elements) {
    joined.clear();
    for (const auto& element : elements) {
        add(element);
    }
}

}  // namespace quenmark::http
