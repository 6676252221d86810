// The service's configuration reader on arbitrary file content: the XML file
// read from its path, the version, the logging section and the server
// settings, in the order a start reads them. Whatever a start accepts is then
// written as the service rewrites the file, and must read back the same.
//
// Everything happens below a private QUENMARK_ROOT. Log file names in the
// input are pinned to one name in the log folder, because an enabled file
// appender would otherwise create or roll files anywhere on the machine.

#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "fuzz/FuzzSupport.hpp"
#include "wolproxy/include/appcontext/AppContextOrvoWolProxy.hpp"
#include "wolproxy/include/data/ServerConfigConverter.hpp"

namespace {

using boost::property_tree::ptree;
using quenmark::data::wolproxy::ServerConfig;
using quenmark::data::wolproxy::ServerConfigConverter;
using quenmark::fuzz::require;
using quenmark::pelorvowebservices::AppContextOrvoWolProxy;

constexpr const char* kLoggingPath = "server.config.logging";

/// A fresh machine root in a RAM-backed folder when there is one (the writer
/// syncs every file); removed at exit, after the context that uses it.
struct ScratchRoot {
    ScratchRoot();
    ~ScratchRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

ScratchRoot::ScratchRoot() {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/quenmark-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    ::mkdir((pattern + "/var").c_str(), 0755);
    ::mkdir((pattern + "/var/lib").c_str(), 0755);
    ::mkdir((pattern + "/etc").c_str(), 0755);
    std::ofstream(pattern + "/etc/os-release") << "PRETTY_NAME=\"fuzzing\"\n";
    path = pattern;
}

AppContextOrvoWolProxy& context() {
    static const ScratchRoot root;
    static AppContextOrvoWolProxy& instance = []() -> AppContextOrvoWolProxy& {
        ::setenv("QUENMARK_ROOT", root.path.c_str(), 1);
        auto& created = AppContextOrvoWolProxy::instance();
        require(created.initDirectories(), "the private root has the service's folders");
        return created;
    }();
    return instance;
}

void pinLogFileNames(ptree& tree) {
    const auto logging = tree.get_child_optional(kLoggingPath);
    if (!logging) {
        return;
    }
    for (auto& [name, section] : *logging) {
        if (section.get_child_optional("filename")) {
            section.put("filename", "fuzz.log");
        }
    }
}

/// The settings read from the file at path, the logging section included.
/// Only file names that came from the input need pinning: the rewritten file
/// holds pinned or standard names.
std::shared_ptr<ServerConfig> readConfig(const std::string& path, bool pinNames) {
    ptree tree;
    AppContextOrvoWolProxy::loadConfigFile(tree, path);
    if (pinNames) {
        pinLogFileNames(tree);
    }
    const unsigned version = ServerConfigConverter::readVersion(tree).value_or(1);
    auto& app = context();
    app.configureLogging(tree, version, false, app.getLogDirectory());
    return ServerConfigConverter::fromPropertyTree(tree, "", version);
}

/// The logging settings as the writer puts them into the file.
std::string loggingText() {
    ptree tree;
    context().writeLoggingConfig(tree);
    std::ostringstream text;
    boost::property_tree::write_xml(text, tree);
    return text.str();
}

void writeConfig(const std::shared_ptr<const ServerConfig>& config, const std::string& path) {
    ptree tree;
    ServerConfigConverter::toPropertyTree(tree, config);
    context().writeLoggingConfig(tree);
    tree.put(ServerConfigConverter::kVersionPath, 1u);
    AppContextOrvoWolProxy::saveConfigFile(tree, path);
}

void writeInput(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    require(file.good(), "the input file is written");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    context();
    quenmark::fuzz::logEverythingNowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& app = context();
    const std::string input = app.getConfigDirectory() + "input.cfg";
    const std::string rewritten = app.getConfigFilePath();
    writeInput(input, data, size);
    app.loadStandardConfig();  // each input starts from the same logging settings
    std::shared_ptr<ServerConfig> config;
    try {
        config = readConfig(input, true);
    } catch (const std::exception&) {
        return 0;  // the start fails with its error line
    }
    const std::string logging = loggingText();
    writeConfig(config, rewritten);
    const auto reread = readConfig(rewritten, false);
    require(*reread == *config && reread->getWolPort() == config->getWolPort(),
            "a rewritten file reads back the same settings");
    require(loggingText() == logging, "a rewritten file reads back the same logging settings");
    return 0;
}
