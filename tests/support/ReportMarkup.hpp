#pragma once

#include <boost/property_tree/ptree.hpp>
#include <iosfwd>
#include <string>

namespace quenmark::test {

/// The text escaped as GoogleTest escapes an XML attribute value.
std::string escapeXmlAttribute(const std::string& text);

/// Writes an element as Boost's XML parser reads one (attributes under "<xmlattr>", then text and child elements), as
/// GoogleTest writes its reports: indent spaces deep, its text in CDATA.
void writeXmlElement(std::ostream& out, const std::string& name, const boost::property_tree::ptree& node, int indent);

/// The text escaped as GoogleTest escapes a JSON string.
std::string escapeJson(const std::string& text);

/// Writes the value node under key as Boost's JSON parser reads one (all values text, array items under empty keys), as
/// GoogleTest writes its reports, indent spaces deep.
void writeJsonValue(std::ostream& out, const std::string& key, const boost::property_tree::ptree& node, int indent);

}  // namespace quenmark::test
