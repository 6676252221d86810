#include "wolproxy/include/data/ServerConfigConverter.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <ctime>
#include <limits>
#include <type_traits>

#include "common/platform/ControlCharacters.hpp"

namespace quenmark::data::wolproxy {

namespace {

using boost::property_tree::ptree;

log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("ServerConfigConverter");
    return instance;
}

constexpr const char* kAttributeMark = ".<xmlattr>.";

// What a value of type T has to be, in the words of a reader of the file.
template <typename T>
std::string expectedForm() {
    if constexpr (std::is_same_v<T, bool>) {
        return "true, false, 1 or 0";
    } else if constexpr (!std::is_arithmetic_v<T>) {
        return "text";  // any text converts
    } else {
        return std::string(std::is_signed_v<T> ? "a whole number" : "a number") + " from " +
               std::to_string(std::numeric_limits<T>::min()) + " to " + std::to_string(std::numeric_limits<T>::max());
    }
}

// "element 'server.port'", or "attribute 'version' of element 'server'".
std::string describePath(const std::string& path) {
    const auto mark = path.find(kAttributeMark);
    if (mark == std::string::npos) {
        return "element '" + path + "'";
    }
    return "attribute '" + path.substr(mark + std::strlen(kAttributeMark)) + "' of element '" + path.substr(0, mark) +
           "'";
}

// The stream translator wraps "-1" around to the largest unsigned value; a
// negative text does not fit an unsigned field, so it fails like any other
// value that does not convert. The error names the setting and its value, so
// that whoever reads it knows what to mend in the file.
template <typename T>
T readValue(const ptree& tree, const std::string& path) {
    const auto& node = tree.get_child(path);
    const auto& text = node.data();
    const auto first = text.find_first_not_of(" \t\r\n");
    const bool negative = std::is_unsigned_v<T> && first != std::string::npos && text[first] == '-';
    if (const auto value = node.get_value_optional<T>(); value && !negative) {
        return *value;
    }
    throw boost::property_tree::ptree_bad_data(
        describePath(path) + " holds '" + platform::escapeClientText(text) + "', which is not " + expectedForm<T>(),
        text);
}

// Only a missing element takes the fallback; a value that does not convert throws.
template <typename T>
T readOrMissing(const ptree& tree, const char* path, T missing) {
    try {
        return readValue<T>(tree, path);
    } catch (const boost::property_tree::ptree_bad_path&) {
        return missing;
    }
}

// A port that is missing is logged with the standard value it falls back to.
std::uint16_t readPort(const ptree& tree, const char* path, const char* loggedName, std::uint16_t standard) {
    try {
        return readValue<std::uint16_t>(tree, path);
    } catch (const boost::property_tree::ptree_bad_path&) {
        LOG4CPLUS_WARN(logger(),
                       " setting " << loggedName << " not found. Assuming standard value of '" << standard << "'.");
        return standard;
    }
}

// TLS switches: missing and unreadable alike give the fallback.
bool readSwitch(const ptree& tree, const char* path, bool fallback) {
    try {
        return readValue<bool>(tree, path);
    } catch (const boost::property_tree::ptree_error&) {
        return fallback;
    }
}

}  // namespace

std::optional<unsigned> ServerConfigConverter::readVersion(const ptree& tree) {
    try {
        return readValue<unsigned>(tree, kVersionPath);
    } catch (const boost::property_tree::ptree_bad_path&) {
        return std::nullopt;
    }
}

std::shared_ptr<ServerConfig> ServerConfigConverter::fromPropertyTree(const ptree& tree, std::string osVersion,
                                                                      unsigned /*version*/) {
    auto config = std::make_shared<ServerConfig>();
    config->setPort(readPort(tree, "server.port", "server.port", ServerConfig::kStandardPort));
    config->setWolPort(readPort(tree, "server.wolPort", "server.m_wolPort", ServerConfig::kStandardWolPort));
    config->setCipher(readOrMissing<std::string>(tree, "server.cipher", ServerConfig::kStandardCipher));
    config->setLastUpdated(
        readOrMissing<std::int64_t>(tree, "server.lastUpdated", static_cast<std::int64_t>(std::time(nullptr))));
    config->setUseHttpReadLimits(readOrMissing<bool>(tree, "server.httpUseReadLimits", true));
    config->setMaxHeaderSize(
        readOrMissing<std::uint64_t>(tree, "server.httpMaxHeaderSize", ServerConfig::kStandardMaxHeaderSize));
    config->setMaxPayloadSize(
        readOrMissing<std::uint64_t>(tree, "server.httpMaxPayloadSize", ServerConfig::kStandardMaxPayloadSize));
    config->setEnableTLSv1(readSwitch(tree, "server.enableTLSv1", false));
    config->setEnableTLSv1_1(readSwitch(tree, "server.enableTLSv1_1", false));
    config->setEnableTLSv1_2(readSwitch(tree, "server.enableTLSv1_2", false));
    config->setEnableTLSv1_3(readSwitch(tree, "server.enableTLSv1_3", true));
    config->setOsVersion(std::move(osVersion));
    return config;
}

void ServerConfigConverter::toPropertyTree(ptree& tree, const std::shared_ptr<const ServerConfig>& config) {
    auto& server = tree.add_child("server", ptree());
    server.put("port", config->getPort());
    server.put("wolPort", config->getWolPort());
    if (config->getCipher() != ServerConfig::kStandardCipher) {
        server.put("cipher", config->getCipher());
    }
    server.put("lastUpdated", config->getLastUpdated());
    if (!config->useHttpReadLimits()) {
        server.put("httpUseReadLimits", false);
    }
    if (config->getMaxHeaderSize() != ServerConfig::kStandardMaxHeaderSize) {
        server.put("httpMaxHeaderSize", config->getMaxHeaderSize());
    }
    if (config->getMaxPayloadSize() != ServerConfig::kStandardMaxPayloadSize) {
        server.put("httpMaxPayloadSize", config->getMaxPayloadSize());
    }
    // A file that names no TLS switch enables TLS 1.3 only.
    if (config->isTLSv1Enabled()) {
        server.put("enableTLSv1", true);
    }
    if (config->isTLSv1_1Enabled()) {
        server.put("enableTLSv1_1", true);
    }
    if (config->isTLSv1_2Enabled()) {
        server.put("enableTLSv1_2", true);
    }
    if (!config->isTLSv1_3Enabled()) {
        server.put("enableTLSv1_3", false);
    }
}

}  // namespace quenmark::data::wolproxy
