/*
 * Holds the proxy's process-wide state and runs its life: it finds the directories, loads, checks
 * and rewrites the XML configuration, prepares the TLS certificate, and starts, stops and restarts
 * the HTTPS server on one shared pool of I/O contexts. init must succeed before startServer: it
 * loads the configuration, checks the certificate files and initialises the Wake-on-LAN manager,
 * and only then starts the pool's workers. The configuration is a const object behind a shared
 * pointer that is swapped atomically, so readers take a snapshot without a lock. The server
 * pointer and status sit under a recursive mutex, the connection list under its own mutex and the
 * restart thread under a third; reasons for failures that reach the caller go into errorMessage.
 */
#include "wolproxy/include/appcontext/AppContextOrvoWolProxy.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <log4cplus/config.hxx>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/platform/DescriptorLimit.hpp"
#include "common/platform/FileContent.hpp"
#include "common/platform/MachinePaths.hpp"
#include "common/platform/Registry.hpp"
#include "common/platform/SystemInfo.hpp"
#include "common/utils/SystemUtils.hpp"
#include "wolproxy/include/Version.hpp"
#include "wolproxy/include/appcontext/FileSystemOperations.hpp"
#include "wolproxy/include/data/ServerConfigConverter.hpp"
#include "wolproxy/include/server/Connection.hpp"
#include "wolproxy/include/server/HttpsServer.hpp"

namespace quenmark::pelorvowebservices {

namespace {

using boost::property_tree::ptree;
using data::wolproxy::ServerConfig;
using data::wolproxy::ServerConfigConverter;

// The version written into every saved file, and the one assumed when a file carries none.
constexpr unsigned kConfigVersion = 1;

// A function-local static, so the logger is fetched on first use and not during static
// initialisation.
log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("appcontext");
    return instance;
}

// A generic TLS context, so the protocol version is negotiated, with compression turned off; the
// certificate and key are not loaded here.
boost::asio::ssl::context makeSslContext() {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls);
    context.set_options(boost::asio::ssl::context::no_compression);
    return context;
}

// A rewritten file keeps the permissions the old one had.
mode_t permissionsFor(const std::string& path) {
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits of st_mode; when stat fails, for example because the file does not exist yet, the new
    // file gets 0644.
    struct stat old {};
    return ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
}

// Reading and saving report a failure in one form, doing ("reading" or
// "saving") telling them apart; returns the line it logged.
std::string logFileException(const std::string& path, const char* doing) {
    std::string text;
    try {
        // The bare throw rethrows the exception being handled, so this function may only be called
        // from inside a catch block; called anywhere else it would terminate the process.
        throw;
    } catch (const std::exception& e) {
        text = std::string("Got exception while ") + doing + " file '" + path + "' Exception was :" + e.what();
    } catch (...) {
        text = std::string("Got unknown exception while ") + doing + " file '" + path + "'";
    }
    LOG4CPLUS_ERROR(logger(), text);
    return text;
}

// Debug output only; the two size limits are logged only when read limits are on, because
// otherwise they have no effect.
void logReadLimits(const ServerConfig& config) {
    LOG4CPLUS_DEBUG(logger(), "Using http read limitation: " << (config.useHttpReadLimits() ? "true" : "false"));
    if (config.useHttpReadLimits()) {
        LOG4CPLUS_DEBUG(logger(), "http head read limit set to: " << config.getMaxHeaderSize());
        LOG4CPLUS_DEBUG(logger(), "http payload read limit set to: " << config.getMaxPayloadSize());
    }
    LOG4CPLUS_DEBUG(logger(), "Using openssl cipher string '" << config.getCipher() << "'");
}

// XML 1.0 carries no control character but tab, line feed and carriage
// return, no UTF-16 surrogate and neither U+FFFE nor U+FFFF. A reference such
// as "&#0;" reads into such a character, which the rewrite at every start
// would then write raw, leaving a file that cannot be read again.
bool isXmlText(const std::string& text) {
    // The check works on the raw UTF-8 bytes without decoding them; next and third read as 0 past
    // the end, so a lead byte at the end of the text never matches a longer pattern.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        const bool control = byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
        // In UTF-8, 0xED followed by a byte of 0xA0 or more encodes U+D800 to U+DFFF, the
        // surrogate range; 0xED 0x9F still encodes ordinary characters below it.
        const bool surrogate = byte == 0xED && next >= 0xA0;
        // EF BF BE and EF BF BF are the UTF-8 forms of U+FFFE and U+FFFF. Example: a value read
        // from "&#0;" holds the byte 0x00, which the control test above refuses.
        const bool nonCharacter = byte == 0xEF && next == 0xBF && (third == 0xBE || third == 0xBF);
        if (control || surrogate || nonCharacter) {
            return false;
        }
    }
    return true;
}

// Refuses the whole tree when any name or value holds text that XML 1.0 cannot carry.
void checkXmlCharacters(const ptree& tree, const std::string& path) {
    // Checks this node's own value first, then each child's name, then recurses, so the first bad
    // spot found while walking top-down is reported.
    if (!isXmlText(tree.data())) {
        throw std::runtime_error("the value of '" + path + "' holds a character that XML 1.0 cannot carry");
    }
    for (const auto& [name, child] : tree) {
        // Builds a dotted path such as "server.port" for the error message; the top-level call
        // passes "", so the first level has no leading dot.
        const std::string childPath = path.empty() ? name : path + "." + name;
        if (!isXmlText(name)) {
            throw std::runtime_error("an element name holds a character that XML 1.0 cannot carry");
        }
        checkXmlCharacters(child, childPath);
    }
}

// Every client connection takes a descriptor, and a service manager's soft limit (1024) is far below its hard one.
void raiseOpenFileLimit() {
    // Only logs; a failure to raise the limit never stops the start.
    const auto limit = platform::raiseDescriptorLimit();
    if (limit.error != 0) {
        LOG4CPLUS_DEBUG(logger(), "Open file limit not raised: '"
                                      << platform::systemErrorText(limit.error).value_or("unknown error")
                                      << "'. Soft limit " << limit.soft << ", hard limit " << limit.hard);
        return;
    }
    LOG4CPLUS_DEBUG(logger(),
                    "Open file limit: soft limit " << limit.softBefore << " raised to the hard limit " << limit.hard);
}

// One context per processor for the connections, and one more for the
// listener, which the HTTPS server keeps free of connections: an accept must
// not wait behind a TLS handshake, which keeps its thread busy for
// milliseconds. With no processor count the pool takes its own default.
std::size_t poolSize() {
    // Example: 8 processors give 9 contexts, 8 for connections and 1 for the listener;
    // hardware_concurrency returns 0 when the count is unknown, and 0 is passed on unchanged.
    const std::size_t processors = boost::thread::hardware_concurrency();
    return processors != 0 ? processors + 1 : 0;
}

}  // namespace

// wolManager is given the pool's address and only stores it; the pool's workers do not run until
// init calls run.
AppContextOrvoWolProxy::AppContextOrvoWolProxy()
    : ioServicePool(poolSize()),
      wolManager(&ioServicePool),
      sslContext(makeSslContext()),
      randomAlphabet("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") {
    // Logging is initialised here with a console appender and default settings, so messages
    // written before the configuration is read still go somewhere.
    log4cplus::initialize();
    consoleAppenderConfig.setEnabled(true);
    initDefaultLogging();
}

// Tears down in dependency order: restart thread, pool workers, certificate manager, TLS holders,
// logging, and OpenSSL last.
AppContextOrvoWolProxy::~AppContextOrvoWolProxy() {
    // A restart uses the pool, logging and OpenSSL: it finishes first.
    {
        // Taking restartMutex stops restartServerAsync from starting a new thread while this join
        // runs.
        const std::lock_guard<std::mutex> lock(restartMutex);
        joinRestartThread();
    }
    // stop joins every worker (forcing their contexts after the timeout), so no
    // thread touches OpenSSL or logging once the process-wide state goes.
    ioServicePool.stop(boost::posix_time::seconds(10));
    if (certManager.getTrustedStore() != nullptr) {
        certManager.deinit();
    }
    // Everything that holds TLS state goes before OPENSSL_cleanup; nothing may
    // call into OpenSSL after it.
    httpsServer.reset();
    {
        const std::lock_guard<std::mutex> lock(connectionMutex);
        connections.clear();
    }
    sslContext.reset();
    log4cplus::Logger::shutdown();
    log4cplus::threadCleanup();
    OPENSSL_thread_stop();
    OPENSSL_cleanup();
}

// Each step depends on the one before it, and the first failure returns false at once; only some
// failures, such as a config file that cannot be read or a self-signed certificate that cannot be
// created, leave a reason in errorMessage.
bool AppContextOrvoWolProxy::init() {
    if (!initDirectories()) {
        return false;
    }
    const std::string path = getConfigFilePath();
    // When there is no file, the defaults are written and then read back through loadServerConfig,
    // so a new install and an existing one follow the same load path.
    if (!fileExists(path)) {
        loadStandardConfig();
        if (!saveServerConfig(path)) {
            std::fprintf(stderr, "Error while saving webserver-config from file '%s'\n", path.c_str());
            return false;
        }
    }
    if (!loadServerConfig(path)) {
        std::fprintf(stderr, "Error while loading webserver-config from file '%s'\n", path.c_str());
        return false;
    }
    LOG4CPLUS_INFO(logger(), "Orvo Wake On Lan Proxy " << kProgramVersion << " (" << kProgramRevision << ") Running on "
                                                       << getWindowsVersion());
    LOG4CPLUS_DEBUG(logger(), "Executable directory: " << installDirectory);
    LOG4CPLUS_DEBUG(logger(), "Config directory:     " << configDirectory);
    LOG4CPLUS_DEBUG(logger(), "Sysconfig directory:  " << sysconfigDirectory);
    LOG4CPLUS_DEBUG(logger(), "Data directory:       " << dataDirectory);
    LOG4CPLUS_DEBUG(logger(), "Log directory:        " << logDirectory);
    const auto config = getServerConfig();
    if (!config) {
        LOG4CPLUS_FATAL(logger(), "ServerConfig was null, this should never happen!");
        return false;
    }
    logReadLimits(*config);
    raiseOpenFileLimit();
    // The empty strings ask for the default behaviour of the certificate manager and for a host
    // name from the registry or the computer name.
    if (!certManager.init("")) {
        LOG4CPLUS_FATAL(logger(), "Certfication Manager init failed, this should never happen!");
        return false;
    }
    if (!checkAndInitCertificate("")) {
        LOG4CPLUS_FATAL(logger(), "checkAndInitCertificate failed, this should never happen!");
        return false;
    }
    if (!wolManager.init()) {
        LOG4CPLUS_FATAL(logger(), "Wake On Lan Manager init failed!");
        return false;
    }
    // Started last, so no worker runs a handler before the certificate and the Wake-on-LAN client
    // are ready.
    ioServicePool.run();
    return true;
}

// Used by the service stop after the server has stopped and the connections have been told to
// close; the destructor releases the rest.
void AppContextOrvoWolProxy::cleanup() {
    wolManager.shutdown();
    certManager.deinit();
}

bool AppContextOrvoWolProxy::initDirectories() {
    // An empty registry value falls back to the executable's own directory.
    installDirectory = getInstallDirFromRegistry();
    if (installDirectory.empty()) {
        installDirectory = getExecutableDirectory();
    }
    std::string folder;
    if (const int result = platform::commonAppDataFolder(folder); result != 0) {
        std::fprintf(stderr, "SHGetFolderPathW for CSIDL_COMMON_APPDATA failed! Error was: 0x%ld\n",
                     static_cast<long>(result));
        return false;
    }
    // Every directory path ends with '/', so file names can be appended directly, as
    // getConfigFilePath does.
    configDirectory = folder + "/" + "Quenmark/OrvoWOLProxy" + "/";
    if (!createDirectoryIfMissing(configDirectory)) {
        std::fprintf(stderr, "Cannot create folder %s!\n", configDirectory.c_str());
        return false;
    }
    dataDirectory = configDirectory;
    sysconfigDirectory = configDirectory;
    logDirectory = dataDirectory + "log" + "/";
    if (!createDirectoryIfMissing(logDirectory)) {
        std::fprintf(stderr, "Cannot create folder %s!\n", logDirectory.c_str());
        return false;
    }
    return true;
}

std::shared_ptr<const ServerConfig> AppContextOrvoWolProxy::getServerConfig() const {
    // Atomic load of the shared pointer: the caller keeps a snapshot that stays valid even if
    // another thread swaps in a new configuration.
    return std::atomic_load(&serverConfig);
}

void AppContextOrvoWolProxy::storeServerConfig(std::shared_ptr<const ServerConfig> config) {
    std::atomic_store(&serverConfig, std::move(config));
}

// A null config is ignored. A config whose lastUpdated equals the current one's counts as already
// applied, and neither the store nor the file changes. Otherwise the config is stamped with the
// current time, stored and saved. At start there is no current config, so what was read is stamped
// and written back, which is the rewrite done at every start.
void AppContextOrvoWolProxy::setServerConfig(std::shared_ptr<ServerConfig> config) {
    if (!config) {
        return;
    }
    const auto current = getServerConfig();
    if (current && current->getLastUpdated() == config->getLastUpdated()) {
        return;
    }
    config->setLastUpdated(std::time(nullptr));
    if (current) {
        // These settings stay as they are while the service holds a configuration.
        config->setUseHttpReadLimits(current->useHttpReadLimits());
        config->setMaxHeaderSize(current->getMaxHeaderSize());
        config->setMaxPayloadSize(current->getMaxPayloadSize());
        // The WOL port is kept as well, because the Wake-on-LAN client opened its port once, in
        // init.
        config->setWolPort(current->getWolPort());
    }
    storeServerConfig(std::move(config));
    const std::string path = getConfigFilePath();
    if (!saveServerConfig(path)) {
        LOG4CPLUS_FATAL(logger(), "Error while saving config to file '" << path << "'");
    }
}

bool AppContextOrvoWolProxy::loadServerConfig(const std::string& path) {
    try {
        ptree tree;
        loadConfigFile(tree, path);
        auto version = ServerConfigConverter::readVersion(tree);
        if (!version) {
            LOG4CPLUS_WARN(logger(),
                           " No version found in element 'server' in the Orvo WebServices config file "
                           "assuming version "
                               << kConfigVersion);
            version = kConfigVersion;
        }
        // The third argument tells configureLogging that a command-line level override is set (-1
        // means none).
        configureLogging(tree, *version, logLevelOverride != -1, logDirectory);
        if (logLevelOverride != -1) {
            // For this run only: logLevel keeps the file's value, which the rewrite below saves.
            log4cplus::Logger::getRoot().setLogLevel(logLevelOverride);
        }
        // The version read from the file is handed to the converter, so older layouts can be read
        // and are written back in the current one.
        setServerConfig(ServerConfigConverter::fromPropertyTree(tree, getWindowsVersion(), *version));
        return true;
    } catch (...) {
        // A start that fails here gives the same reason (event 102).
        errorMessage = logFileException(path, "reading");
    }
    return false;
}

void AppContextOrvoWolProxy::loadStandardConfig() {
    // The constructor stores default values: standard port and cipher, the current time as
    // lastUpdated, read limits on with their standard sizes, and the standard WOL port.
    storeServerConfig(std::make_shared<ServerConfig>(
        ServerConfig::kStandardPort, ServerConfig::kStandardCipher, static_cast<std::int64_t>(std::time(nullptr)), true,
        ServerConfig::kStandardMaxHeaderSize, ServerConfig::kStandardMaxPayloadSize, false, true, true, true,
        ServerConfig::kStandardWolPort));
    logLevel = kDefaultLogLevel;
    // Every appender is disabled in the defaults, including the console one the constructor
    // enabled, so a new file starts with logging only at what configureLogging turns on.
    for (auto* record : {&consoleAppenderConfig, &win32DebugAppenderConfig, &fileAppenderConfig,
                         &rollingFileAppenderConfig, &dailyRollingFileAppenderConfig}) {
        record->setLayout("log4cplus::PatternLayout");
        record->setConversionPattern(kDefaultPattern);
        record->setEnabled(false);
    }
    for (auto* record : {&fileAppenderConfig, &rollingFileAppenderConfig, &dailyRollingFileAppenderConfig}) {
        record->setFilename("OrvoWebServices.log");
    }
    rollingFileAppenderConfig.setMaxBackupIndex(10);
    // 10485760 bytes is 10 MiB per rolled file, with at most ten backups.
    rollingFileAppenderConfig.setMaxFileSize(10485760);
    dailyRollingFileAppenderConfig.setMaxBackupIndex(10);
    dailyRollingFileAppenderConfig.setSchedule(2);
}

bool AppContextOrvoWolProxy::saveServerConfig(const std::string& path) {
    try {
        const auto config = getServerConfig();
        if (!config) {
            // Thrown inside the try so that a missing configuration is logged in the same form as
            // a write error; unlike reading, saving does not set errorMessage.
            throw std::logic_error("no configuration to save");
        }
        writeConfigFile(config, path);
        return true;
    } catch (...) {
        logFileException(path, "saving");
    }
    return false;
}

void AppContextOrvoWolProxy::writeConfigFile(const std::shared_ptr<const ServerConfig>& config,
                                             const std::string& path) const {
    ptree tree;
    ServerConfigConverter::toPropertyTree(tree, config);
    writeLoggingConfig(tree);
    // Written after the converter and logging sections, so the saved file always carries
    // kConfigVersion, whatever the tree held before.
    tree.put(ServerConfigConverter::kVersionPath, kConfigVersion);
    saveConfigFile(tree, path);
}

// Rewrites only the port in the file and does not install the result as the running configuration;
// errors go to stderr, since logging may not be set up when this runs.
bool AppContextOrvoWolProxy::updateConfigPort(int port) {
    const std::string path = getConfigFilePath();
    try {
        std::shared_ptr<ServerConfig> config;
        if (fileExists(path)) {
            ptree tree;
            loadConfigFile(tree, path);
            auto version = ServerConfigConverter::readVersion(tree);
            if (!version) {
                std::fprintf(stderr,
                             "No version found in element 'server' in the Orvo WebServices Workstation Mode config "
                             "file assuming version %d \n",
                             static_cast<int>(kConfigVersion));
                version = kConfigVersion;
            }
            config = ServerConfigConverter::fromPropertyTree(tree, getWindowsVersion(), *version);
            configureLogging(tree, *version, false, logDirectory);
        } else {
            // loadStandardConfig stores the defaults as the current configuration; they are copied
            // here, because the stored object is const.
            loadStandardConfig();
            config = std::make_shared<ServerConfig>(*getServerConfig());
        }
        config->setPort(static_cast<std::uint16_t>(port));
        writeConfigFile(config, path);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error while updating the port in config file '%s'. Error was: %s\n", path.c_str(),
                     e.what());
    } catch (...) {
        std::fprintf(stderr, "Unknown error while updating the port in config file '%s'.\n", path.c_str());
    }
    return false;
}

void AppContextOrvoWolProxy::loadConfigFile(ptree& tree, const std::string& path) {
    // A folder or a FIFO at the path is a file that cannot be opened (a FIFO would block the start).
    if (const int error = platform::checkRegularFile(path); error != 0) {
        // Reported as a system_error, so callers log it in the same form as an open failure.
        throw std::system_error(error, std::generic_category(), "cannot open '" + path + "'");
    }
    std::ifstream file;
    // With the exception mask set, a failed open or read throws std::ios_base::failure instead of
    // leaving a silent error state for read_xml to read as an empty document.
    file.exceptions(std::ios::failbit | std::ios::badbit);
    file.open(path, std::ios::in | std::ios::binary);
    boost::property_tree::read_xml(file, tree);
    file.close();
    // Runs on the parsed tree, after entity references have been expanded, which is where
    // characters such as a NUL first appear.
    checkXmlCharacters(tree, "");
}

void AppContextOrvoWolProxy::saveConfigFile(const ptree& tree, const std::string& path) {
    std::ostringstream xml;
    // Serialised into memory first, so a failure while writing XML never touches the file; the
    // output uses 4-space indents and declares UTF-8.
    boost::property_tree::write_xml(xml, tree,
                                    boost::property_tree::xml_writer_make_settings<std::string>(' ', 4, "utf-8"));
    // A crash or a full disk while writing must never leave the service
    // without a readable configuration: the file is replaced only once the
    // new content is on disk.
    if (const int error = platform::replaceFileContent(path, xml.str(), permissionsFor(path)); error != 0) {
        throw std::system_error(error, std::generic_category(), "cannot write '" + path + "'");
    }
}

void AppContextOrvoWolProxy::addConnection(std::shared_ptr<transport::Connection> connection) {
    const std::lock_guard<std::mutex> lock(connectionMutex);
    // A connection is added once per call; adding the same pointer twice makes two entries.
    connections.push_back(std::move(connection));
}

bool AppContextOrvoWolProxy::removeConnection(const std::shared_ptr<transport::Connection>& connection) {
    const std::lock_guard<std::mutex> lock(connectionMutex);
    // list::remove drops every entry equal to this pointer; the result is true whether or not one
    // was found.
    connections.remove(connection);
    return true;
}

std::string AppContextOrvoWolProxy::getWindowsVersion() {
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    // Cached after the first call under the recursive mutex; an empty result is fetched again on
    // the next call.
    if (windowsVersion.empty()) {
        windowsVersion = utils::getWindowsVersion();
    }
    return windowsVersion;
}

std::string AppContextOrvoWolProxy::getConfigFilePath() const { return configDirectory + kConfigFileName; }

std::string AppContextOrvoWolProxy::getConfigFileName() { return configDirectory + "/" + kConfigFileName; }

std::uint16_t AppContextOrvoWolProxy::getPort() const {
    const auto config = getServerConfig();
    // 0 stands for no configuration loaded yet.
    return config ? config->getPort() : 0;
}

std::string AppContextOrvoWolProxy::generateRandomString(unsigned length) const {
    // One engine per thread, seeded once from the system's random source.
    thread_local std::mt19937 engine{std::random_device{}()};
    // The distribution's range is fixed on a thread's first call, from the alphabet size at that
    // moment; a length of 0 gives an empty string.
    thread_local std::uniform_int_distribution<std::size_t> position(0, randomAlphabet.size() - 1);
    std::string result;
    result.reserve(length);
    for (unsigned i = 0; i < length; ++i) {
        result += randomAlphabet[position(engine)];
    }
    return result;
}

// ---------------------------------------------------------------------------
// Server certificate: choosing, creating and checking the certificate, key and
// chain files, and the host name setting for self-signed certificates.
// ---------------------------------------------------------------------------

namespace {

constexpr const char* kCertificateSettingsKey = "Software\\Quenmark\\OrvoWOLProxy\\";
constexpr const char* kCertHostNameValue = "selfsignedCertName";
// Upper limit, in bytes, on the registry value read for the host name.
constexpr std::size_t kCertHostNameBufferBytes = 2048;
// 5 * 1024 * 1024 = 5242880 bytes; a chain file of exactly that size is still loaded.
constexpr std::streamoff kMaxChainFileBytes = 5 * 1024 * 1024;

struct CertificateFiles {
    std::string certificate;
    std::string key;
    std::string chain;
};

// The overrides when a certificate override is set (and usable), else the
// default files; nothing, after the ERROR line, when an override is unusable.
CertificateFiles defaultCertificateFiles(const std::string& configDirectory) {
    return {configDirectory + AppContextOrvoWolProxy::kCertificateFileName,
            configDirectory + AppContextOrvoWolProxy::kKeyFileName,
            configDirectory + AppContextOrvoWolProxy::kChainFileName};
}

// With no certificate override, the default files are used even when a key override is set. With a
// certificate override, the certificate and key files must both exist, and the chain override is
// passed on unchecked.
std::optional<CertificateFiles> chooseCertificateFiles(const CertificateFiles& overrides,
                                                       const std::string& configDirectory) {
    if (overrides.certificate.empty()) {
        return defaultCertificateFiles(configDirectory);
    }
    if (!fileExists(overrides.certificate)) {
        LOG4CPLUS_ERROR(logger(),
                        "Certificate set by parameter, but file does not exit! File: " << overrides.certificate);
        return std::nullopt;
    }
    if (overrides.key.empty()) {
        LOG4CPLUS_ERROR(logger(), "Certificate set by parameter, but missing private key file!");
        return std::nullopt;
    }
    if (!fileExists(overrides.key)) {
        LOG4CPLUS_ERROR(logger(), "Private key set by parameter, but file does not exit! File: " << overrides.key);
        return std::nullopt;
    }
    return overrides;
}

// The chain file's content when it is small enough to be a chain; nothing
// when it cannot be opened or is left out after an ERROR line.
std::optional<std::string> loadChainFile(const std::string& chainFile) {
    // A folder or a FIFO is a chain that cannot be opened.
    if (platform::checkRegularFile(chainFile) != 0) {
        return std::nullopt;
    }
    // Opened at the end (ate), so tellg gives the file size without reading it; a failed open
    // gives -1.
    std::ifstream input(chainFile, std::ios::binary | std::ios::ate);
    const std::streamoff size = input ? static_cast<std::streamoff>(input.tellg()) : -1;
    if (size < 0) {
        return std::nullopt;
    }
    if (size > kMaxChainFileBytes) {
        LOG4CPLUS_ERROR(logger(),
                        "Certificate chain file is larger than 5 MB, does not seem to be a chainFile. Not loading "
                        "certificate chain file '"
                            << chainFile << "'");
        return std::nullopt;
    }
    try {
        input.exceptions(std::ios::failbit | std::ios::badbit);
        input.seekg(0);
        // The string is sized first and filled by one read; a short read sets failbit and throws,
        // so a partly read chain is never returned.
        std::string content(static_cast<std::size_t>(size), '\0');
        input.read(content.data(), size);
        return content;
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "Exception while loading certificate chain file. Error was: '"
                                      << e.what() << "'. Certificate chain file not loaded!");
        return std::nullopt;
    }
}

// An empty name when the computer name cannot be read.
std::string getNetBiosName() { return platform::computerName().value_or(""); }

}  // namespace

// Order matters: a missing certificate is created first, together with its key and chain; then the
// key must exist, the certificate is checked and its text kept in certificateText, an optional
// chain is loaded, and the key is checked last. A chain that cannot be loaded leaves chainText as
// it was and does not fail the check.
bool AppContextOrvoWolProxy::checkAndInitCertificate(const std::string& hostName) {
    const auto files =
        chooseCertificateFiles({certificateFileParameter, keyFileParameter, chainFileParameter}, configDirectory);
    if (!files) {
        return false;
    }
    // Only a missing certificate is generated; an existing one is never replaced, even if its key
    // is missing.
    if (!fileExists(files->certificate) &&
        !createSelfSignedCertificate(hostName, files->certificate, files->key, files->chain)) {
        return false;
    }
    if (!fileExists(files->key)) {
        LOG4CPLUS_ERROR(logger(), "Certification file '"
                                      << files->certificate << "' exists, but keyFile '" << files->key
                                      << "' does not. Either add the corresponding keyFile, or delete the "
                                         "certification file, to let OrvoWebServices generate a self-signed on "
                                         "startup if not provided by parameter.");
        return false;
    }
    if (!certificate::CertManager::checkCertificateFile(files->certificate, &certificateText, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, "")) {
        LOG4CPLUS_ERROR(logger(), "Check of the certificate file failed! File: " << files->certificate);
        return false;
    }
    if (!files->chain.empty() && fileExists(files->chain)) {
        if (auto chain = loadChainFile(files->chain)) {
            chainText = std::move(*chain);
        }
    }
    if (!certificate::CertManager::checkKeyFile(files->key, nullptr, "")) {
        LOG4CPLUS_ERROR(logger(), "Check of the private key file failed!" << files->key);
        return false;
    }
    return true;
}

bool AppContextOrvoWolProxy::createSelfSignedCertificate(const std::string& hostName, const std::string& certFile,
                                                         const std::string& keyFile, const std::string& chainFile) {
    // An empty hostName takes the registry setting, which falls back to the computer name.
    const std::string host = hostName.empty() ? getSetting_CertHostName() : hostName;
    LOG4CPLUS_INFO(logger(), "No certificate found, creating new selfsigned certificate for '" << host << "' ...");
    unsigned long error = 0;
    std::string errorText;
    if (!certificate::CertManager::createSelfSign(host, certFile, keyFile, chainFile, false, error, errorText, "")) {
        LOG4CPLUS_ERROR(logger(),
                        "There was an error creating a certificate, stopping server. Error was: '" << errorText << "'");
        errorMessage = "There was an error creating a certificate! Error was: " + errorText;
        return false;
    }
    LOG4CPLUS_INFO(logger(), "Certificate created successfully!");
    // Saved only after the certificate has been created, so the registry names the host of the
    // certificate that exists on disk; a failed save is logged but does not fail the creation.
    saveSetting_CertHostName(host);
    return true;
}

std::string AppContextOrvoWolProxy::getSetting_CertHostName() {
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    platform::RegistryKey key;
    std::string hostName;
    // The key is closed only when it was opened; an error from the open or the query leads to the
    // same fallback below.
    int error = platform::regOpenKey(kCertificateSettingsKey, key);
    if (error == 0) {
        error = platform::regQueryStringValue(key, kCertHostNameValue, kCertHostNameBufferBytes, hostName);
        platform::regCloseKey(key);
    }
    if (error != 0) {
        LOG4CPLUS_WARN(logger(),
                       "Error getting the Certificate Host Name from the registry, using NetBiosName instead! The "
                       "error code was '"
                           << error << "'. Error was: " << utils::errorNumberToString(error));
        return getNetBiosName();
    }
    if (hostName.empty()) {
        LOG4CPLUS_WARN(logger(), "Set Hostname in registry is empty! Using NetBiosName instead!");
        return getNetBiosName();
    }
    return hostName;
}

void AppContextOrvoWolProxy::saveSetting_CertHostName(const std::string& hostName) {
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    platform::RegistryKey key;
    // regCreateKey also opens an existing key, so the value is overwritten on each successful
    // creation.
    int error = platform::regCreateKey(kCertificateSettingsKey, key);
    if (error == 0) {
        error = platform::regSetStringValue(key, kCertHostNameValue, platform::REG_SZ, hostName);
        platform::regCloseKey(key);
    }
    if (error != 0) {
        LOG4CPLUS_ERROR(logger(),
                        "There was an error writing the Certificate Host Name to the registry! The error code was '"
                            << error << "'. Error was: " << utils::errorNumberToString(error));
    }
}

// ---------------------------------------------------------------------------
// The HTTPS server: start, stop, restart, and the close of every connection.
// ---------------------------------------------------------------------------

namespace {

constexpr const char* kStartFailure = "Exception in server thread caught, exiting server.";
// Together these bound the wait for the old server to go away: at most 10 s, checked every 10 ms,
// so about 1000 checks.
constexpr std::chrono::seconds kServerReleaseTimeout{10};
constexpr std::chrono::milliseconds kServerReleasePollInterval{10};

}  // namespace

AppContextOrvoWolProxy::ServerStatus AppContextOrvoWolProxy::startServer() {
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    // A port given as a parameter beats the configured one, and getPort gives 0 when no
    // configuration has been loaded.
    const std::uint16_t port = hasPortParameter() ? portParameter : getPort();
    if (hasPortParameter()) {
        LOG4CPLUS_WARN(logger(), "using port '" << port << "' set per parameter, port will not be configurable!");
    }
    if (hasCertificateParameter()) {
        if (!hasKeyParameter()) {
            LOG4CPLUS_FATAL(logger(), "Missing key for certificate, cannot start without key!");
            serverStatus = ServerStatus::Aborted;
            return serverStatus;
        }
        LOG4CPLUS_WARN(logger(), "using certificate file '"
                                     << certificateFileParameter
                                     << "' set per parameter, certificate will not be configurable!");
        LOG4CPLUS_WARN(logger(), "using key file '" << keyFileParameter
                                                    << "' set per parameter, certificate will not be configurable!");
    }
    LOG4CPLUS_INFO(logger(), "Https server starting on port '" << port << "' ...");
    // Without a certificate parameter the default files in the config directory are used, the same
    // files checkAndInitCertificate prepared; the chain parameter may be empty.
    const CertificateFiles files =
        hasCertificateParameter() ? CertificateFiles{certificateFileParameter, keyFileParameter, chainFileParameter}
                                  : defaultCertificateFiles(configDirectory);
    try {
        httpsServer = std::make_shared<http::HttpsServer>(ioServicePool.getIOService(), port, files.certificate,
                                                          files.key, files.chain, &ioServicePool);
        httpsServer->start();
        serverStatus = ServerStatus::Running;
    } catch (const boost::system::system_error& e) {
        // A port already in use is reported as a short message that names the port, and any other
        // system error as its own message; both end up as the start failure text.
        errorMessage = e.code() == boost::asio::error::address_in_use ? "Error binding to port " + std::to_string(port)
                                                                      : e.code().message();
        LOG4CPLUS_FATAL(logger(), kStartFailure << " Exception was : " << errorMessage);
        abandonServer(ServerStatus::Failed);
    } catch (const std::exception& e) {
        LOG4CPLUS_FATAL(logger(), kStartFailure << " Exception was : " << e.what());
        errorMessage = e.what();
        abandonServer(ServerStatus::Failed);
    } catch (...) {
        LOG4CPLUS_FATAL(logger(), kStartFailure);
        // An exception not derived from std::exception is marked Aborted instead of Failed, and
        // errorMessage keeps whatever it held before.
        abandonServer(ServerStatus::Aborted);
    }
    return serverStatus;
}

void AppContextOrvoWolProxy::abandonServer(const ServerStatus status) {
    // Callers hold the recursive mutex, so the pointer and status change together.
    httpsServer.reset();
    serverStatus = status;
}

// With no server, nothing is stopped and the last status is returned unchanged, for example Failed
// after a failed start.
int AppContextOrvoWolProxy::stopServer() {
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    LOG4CPLUS_INFO(logger(), "Wake On Lan Proxy server stopping ...");
    if (httpsServer) {
        // The cancel runs on the server's own context, which keeps the server
        // alive until then.
        httpsServer->stop();
        abandonServer(ServerStatus::Stopped);
    }
    return static_cast<int>(serverStatus);
}

void AppContextOrvoWolProxy::closeAllConnections() {
    // Only posts: a connection leaves the list on its own context, after the
    // lock is released.
    const std::lock_guard<std::mutex> lock(connectionMutex);
    for (const auto& connection : connections) {
        connection->postClose("Server shutdown");
    }
}

// The pointer is copied under the lock and stop is called outside it, so a stop that waits on the
// server's context never holds the mutex; the server stays in place and the status does not
// change.
void AppContextOrvoWolProxy::stopListen() {
    LOG4CPLUS_INFO(logger(), "Wake On Lan Proxy server stopping listening ...");
    std::shared_ptr<http::HttpsServer> server;
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex);
        server = httpsServer;
    }
    if (server) {
        server->stop();
    }
    LOG4CPLUS_INFO(logger(), "Wake On Lan Proxy server stopped listening.");
}

void AppContextOrvoWolProxy::restartServerAsync() {
    // Only one restart thread exists at a time: a new request first waits for the previous restart
    // to finish.
    const std::lock_guard<std::mutex> lock(restartMutex);
    joinRestartThread();
    restartThread = boost::thread(&AppContextOrvoWolProxy::restartServerThread, this);
}

void AppContextOrvoWolProxy::joinRestartThread() {
    if (restartThread.joinable()) {
        restartThread.join();
    }
}

// Runs on its own thread. The weak pointer shows when the last owner of the old server has let it
// go, which means its listening socket is closed.
void AppContextOrvoWolProxy::restartServerThread() {
    std::weak_ptr<http::HttpsServer> previous;
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex);
        previous = httpsServer;
    }
    stopServer();
    // The old server closes its listening socket on its own context, after
    // the cancel has run; until then the port cannot be bound again.
    const auto deadline = std::chrono::steady_clock::now() + kServerReleaseTimeout;
    // If the old server has not gone when the deadline passes, startServer runs anyway and may
    // then fail with the port still in use.
    while (!previous.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kServerReleasePollInterval);
    }
    startServer();
    // Frees this thread's logging and OpenSSL state before the thread ends.
    log4cplus::threadCleanup();
    OPENSSL_thread_stop();
}

}  // namespace quenmark::pelorvowebservices
