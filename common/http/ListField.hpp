#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quenmark::http {

/// A list header kept as one text joined with ","; split only when the list
/// view is asked for.
class ListField {
public:
    /// The joined text.
    const std::string& get() const { return joined; }
    /// The elements: split at ",", adjacent separators counting as one, not trimmed.
    std::vector<std::string> list() const;
    /// True when the joined text is not empty.
    bool has() const { return !joined.empty(); }
    /// Replaces the joined text.
    void set(std::string text) { joined = std::move(text); }
    /// Appends one element, after a "," when the text is not empty.
    void add(const std::string& element);
    /// Empties the field, then adds every element in order.
    void setList(const std::vector<std::string>& elements);
    /// Empties the field.
    void clear() { joined.clear(); }

private:
    std::string joined;
};

}  // namespace quenmark::http
