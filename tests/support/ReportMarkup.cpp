/*
 * Renders Boost property trees back into report markup in GoogleTest's layout. writeXmlElement
 * walks a tree read by Boost's XML parser, and writeJsonValue walks one read by its JSON parser;
 * each recurses into children with the indent raised by two. Attribute values and JSON strings go
 * through escapeXmlAttribute and escapeJson, and element text goes through writeCData. No state is
 * shared, and each call writes only to the stream it is given.
 */
#include "tests/support/ReportMarkup.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <ostream>

namespace quenmark::test {

namespace {

namespace pt = boost::property_tree;

std::string spaces(const int count) { return std::string(static_cast<std::size_t>(count), ' '); }

// A CDATA section; a "]]>" in the text ends one section and starts the next, as GoogleTest does it.
void writeCData(std::ostream& out, const std::string& text) {
    // Control characters below 0x20 other than tab, newline and carriage return are dropped before
    // the text is wrapped; bytes from 0x80 up pass through unchanged.
    std::string valid;
    std::copy_if(text.begin(), text.end(), std::back_inserter(valid), [](const char c) {
        return static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r';
    });
    std::size_t at = 0;
    out << "<![CDATA[";
    // Example: "a]]>b" is written as <![CDATA[a]]>]]&gt;<![CDATA[b]]>, which a parser reads back
    // as a]]>b. The position at moves past each match, so the next search resumes after it.
    for (std::size_t end = valid.find("]]>"); end != std::string::npos; end = valid.find("]]>", at)) {
        out << valid.substr(at, end - at) << "]]>]]&gt;<![CDATA[";
        at = end + 3;
    }
    out << valid.substr(at) << "]]>";
}

// Only unsigned decimal digits count, so "" and "-1" are not integers.
bool isInteger(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

// Whitespace goes as character references, which parsers do not normalise; characters XML does not allow are dropped.
std::string escapeXmlAttribute(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '&':
                escaped += "&amp;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\t':
                escaped += "&#x09;";
                break;
            case '\n':
                escaped += "&#x0A;";
                break;
            case '\r':
                escaped += "&#x0D;";
                break;
            default:
                // Other bytes below 0x20 are dropped rather than escaped.
                if (static_cast<unsigned char>(c) >= 0x20) {
                    escaped += c;
                }
        }
    }
    return escaped;
}

void writeXmlElement(std::ostream& out, const std::string& name, const pt::ptree& node, const int indent) {
    out << spaces(indent) << '<' << name;
    bool hasChildren = false;
    for (const auto& [key, child] : node) {
        if (key == "<xmlattr>") {
            for (const auto& [attribute, value] : child) {
                out << ' ' << attribute << "=\"" << escapeXmlAttribute(value.data()) << '"';
            }
        } else {
            // XML comments do not count as children, so a node holding only attributes and
            // comments is still written self-closed.
            hasChildren = hasChildren || key != "<xmlcomment>";
        }
    }
    // Example: a node with attributes but no text and no child elements becomes <name a="1" />.
    if (!hasChildren && node.data().empty()) {
        out << " />\n";
        return;
    }
    out << '>';
    if (!node.data().empty()) {
        writeCData(out, node.data());
    }
    if (hasChildren) {
        out << '\n';
        for (const auto& [key, child] : node) {
            if (key != "<xmlattr>" && key != "<xmlcomment>") {
                writeXmlElement(out, key, child, indent + 2);
            }
        }
        // The closing tag goes on its own indented line only when child elements were written;
        // text alone keeps it right after the CDATA.
        out << spaces(indent);
    }
    out << "</" << name << ">\n";
}

std::string escapeJson(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '"':
                escaped += "\\\"";
                break;
            case '/':
                escaped += "\\/";
                break;
            case '\b':
                escaped += "\\b";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\f':
                escaped += "\\f";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    std::array<char, 8> code{};
                    std::snprintf(code.data(), code.size(), "\\u%04x", static_cast<unsigned>(c));
                    escaped += code.data();
                } else {
                    escaped += c;
                }
        }
    }
    return escaped;
}

// Boost's JSON parser keeps every value as text; a test case's line is the one number GoogleTest writes in it.
void writeJsonValue(std::ostream& out, const std::string& key, const pt::ptree& node, const int indent) {
    if (node.empty()) {
        // A leaf is written as quoted text except under the key line when it holds digits only:
        // "42" under line is written as 42, while "42" under any other key stays "42".
        if (key == "line" && isInteger(node.data())) {
            out << node.data();
        } else {
            out << '"' << escapeJson(node.data()) << '"';
        }
        return;
    }
    // Boost keeps array items under empty keys, so an empty first key marks the whole node as an
    // array. Empty nodes were handled as leaves above, so front() always has an element here.
    const bool array = node.front().first.empty();
    out << (array ? "[\n" : "{\n");
    bool first = true;
    for (const auto& [childKey, child] : node) {
        // Each item after the first is preceded by a comma and newline, so the last item carries
        // none.
        out << (first ? "" : ",\n") << spaces(indent + 2);
        if (!array) {
            out << '"' << escapeJson(childKey) << "\": ";
        }
        writeJsonValue(out, childKey, child, indent + 2);
        first = false;
    }
    out << '\n' << spaces(indent) << (array ? ']' : '}');
}

}  // namespace quenmark::test
