#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <memory>
#include <optional>
#include <string>

#include "wolproxy/include/data/ServerConfig.hpp"

namespace quenmark::data::wolproxy {

/// Converts between the property tree of the configuration file and a ServerConfig.
class ServerConfigConverter {
public:
    ServerConfigConverter() = delete;

    /// The path of the version attribute of "server".
    static constexpr const char* kVersionPath = "server.<xmlattr>.version";

    /// The version attribute of "server"; nothing when it is missing. Throws
    /// the property tree's bad-data error, naming attribute and value, when
    /// it does not convert.
    static std::optional<unsigned> readVersion(const boost::property_tree::ptree& tree);
    /// Reads the "server" settings; missing elements take their standard values.
    /// Throws the property tree's bad-data error, naming element and value,
    /// when a number or switch of the first seven settings does not convert.
    /// The version has no effect.
    static std::shared_ptr<ServerConfig> fromPropertyTree(const boost::property_tree::ptree& tree,
                                                          std::string osVersion, unsigned version);
    /// Adds a "server" element holding the settings; a setting that reads back
    /// the same when missing is left out.
    static void toPropertyTree(boost::property_tree::ptree& tree, const std::shared_ptr<const ServerConfig>& config);
};

}  // namespace quenmark::data::wolproxy
