#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/application/ApplicationContextBaseLogBoost.hpp"
#include "common/application/SingletonBase.hpp"
#include "common/boost/IOServicePool.hpp"
#include "common/openssl/CertManager.hpp"
#include "wolproxy/include/data/ServerConfig.hpp"
#include "wolproxy/include/wolmanager/WolManager.hpp"

namespace quenmark::transport {
class Connection;
}
namespace quenmark::http {
class HttpsServer;
}

namespace quenmark::pelorvowebservices {

/// The service's process-wide context: owns the I/O pool, the Wake-on-LAN
/// manager, the current configuration and the list of open connections, and
/// knows the service's directories and files.
class AppContextOrvoWolProxy : public common::SingletonBase<AppContextOrvoWolProxy>,
                               public common::ApplicationContextBaseLogBoost {
public:
    /// State of the HTTPS server.
    enum class ServerStatus : std::uint8_t { Stopped = 1, Running = 2, Failed = 3, Aborted = 4 };

    /// Name of the configuration file in the configuration directory.
    static constexpr const char* kConfigFileName = "OrvoWOLProxy.cfg";
    /// Default certificate file in the configuration directory.
    static constexpr const char* kCertificateFileName = "OrvoWOLProxyCert.pem";
    /// Default private key file in the configuration directory.
    static constexpr const char* kKeyFileName = "OrvoWOLProxyKey.pem";
    /// Default certificate chain file in the configuration directory.
    static constexpr const char* kChainFileName = "OrvoWOLProxyChain.pem";

    /// Waits for a restart in progress, stops the I/O pool (10 s at most) and
    /// releases the process-wide logging and OpenSSL state; runs at process exit.
    ~AppContextOrvoWolProxy() override;

    /// Creates the directories and the configuration file when missing, loads
    /// the configuration, prepares the certificate and the Wake-on-LAN manager
    /// and starts the I/O threads; false at the first failure.
    bool init() override;
    /// Shuts the Wake-on-LAN manager down and releases the certificate manager.
    void cleanup() override;
    /// Creates and starts the HTTPS server on the configured (or overriding) port.
    ServerStatus startServer();
    /// Stops and releases the HTTPS server; the resulting status as an int.
    int stopServer();
    /// Asks every open connection to close with "Server shutdown"; each closes on its own context.
    void closeAllConnections();
    /// Stops the HTTPS server from accepting, on the server's own I/O context.
    void stopListen();
    /// Stops and starts the server again on a thread of its own, once a restart in progress has finished.
    void restartServerAsync();

    /// Finds the install directory and creates the configuration and log
    /// directories; false (with the reason on standard error) on failure.
    bool initDirectories();

    /// The current configuration; empty until one is stored.
    std::shared_ptr<const data::wolproxy::ServerConfig> getServerConfig() const;
    /// Replaces the current configuration and saves it, unless it carries the
    /// current one's lastUpdated; the HTTP limits and wolPort never change once set.
    void setServerConfig(std::shared_ptr<data::wolproxy::ServerConfig> config);
    /// Reads the file, installs its logging and stores its configuration.
    bool loadServerConfig(const std::string& path);
    /// Stores the standard configuration and resets logging to its standard set.
    void loadStandardConfig();
    /// Writes the current configuration and logging settings to path.
    bool saveServerConfig(const std::string& path);
    /// Rewrites the configuration file (or the standard one) with a new port.
    bool updateConfigPort(int port);
    /// Reads the XML file at path into tree; throws on any failure.
    static void loadConfigFile(boost::property_tree::ptree& tree, const std::string& path);
    /// Writes tree as XML to path, replacing the file only once the new content
    /// is safely on disk; throws on any failure and then leaves the old file as it was.
    static void saveConfigFile(const boost::property_tree::ptree& tree, const std::string& path);

    /// Registers an accepted connection.
    void addConnection(std::shared_ptr<transport::Connection> connection);
    /// Forgets every entry of connection; always true.
    bool removeConnection(const std::shared_ptr<transport::Connection>& connection);

    /// The operating system's product name, read once it is known.
    std::string getWindowsVersion();
    /// Text of the last start failure.
    std::string getErrorMessage() const { return errorMessage; }
    /// Sets the text of the last start failure.
    void setErrorMessage(std::string message) { errorMessage = std::move(message); }
    /// Path of the configuration file.
    std::string getConfigFilePath() const;
    /// Path of the configuration file, written with a doubled separator.
    std::string getConfigFileName() override;
    /// Configuration directory, ending in "/".
    const std::string& getConfigDirectory() const noexcept { return configDirectory; }
    /// Log directory, ending in "/".
    const std::string& getLogDirectory() const noexcept { return logDirectory; }
    /// Install directory, ending in "/".
    const std::string& getInstallDirectory() const noexcept { return installDirectory; }
    /// Overrides the configured log level; -1 means none.
    void setLogLevelOverride(int level) noexcept { logLevelOverride = level; }

    /// Sets the port override; 0 means none.
    void setPortParameter(std::uint16_t port) noexcept { portParameter = port; }
    /// The port override.
    std::uint16_t getPortParameter() const noexcept { return portParameter; }
    /// True when a port override is set.
    bool hasPortParameter() const noexcept { return portParameter != 0; }
    /// Sets the certificate-file override.
    void setCertificateFile(std::string file) { certificateFileParameter = std::move(file); }
    /// The certificate-file override.
    std::string getCertificateFile() const { return certificateFileParameter; }
    /// True when a certificate-file override is set.
    bool hasCertificateParameter() const noexcept { return !certificateFileParameter.empty(); }
    /// Sets the key-file override.
    void setKeyFile(std::string file) { keyFileParameter = std::move(file); }
    /// The key-file override.
    std::string getKeyFile() const { return keyFileParameter; }
    /// True when a key-file override is set.
    bool hasKeyParameter() const noexcept { return !keyFileParameter.empty(); }
    /// Sets the chain-file override.
    void setChainFile(std::string file) { chainFileParameter = std::move(file); }
    /// The chain-file override.
    std::string getChainFile() const { return chainFileParameter; }
    /// True when a chain-file override is set.
    bool hasChainParameter() const noexcept { return !chainFileParameter.empty(); }

    /// Port of the current configuration; 0 while there is none.
    std::uint16_t getPort() const;
    /// The context's own I/O context, which nothing in the service runs.
    boost::asio::io_context& getIoContext() noexcept { return ioContext; }
    /// The Wake-on-LAN manager.
    orvogateway::WolManager& getWolManager() noexcept { return wolManager; }
    /// length characters drawn uniformly from digits and Latin letters.
    std::string generateRandomString(unsigned length) const;

    /// Makes sure the server has a usable certificate, key and chain: chooses the
    /// files, creates a self-signed certificate for hostName (empty: the stored
    /// host name) when the certificate file is missing, and checks them.
    bool checkAndInitCertificate(const std::string& hostName);
    /// The host name for a new self-signed certificate: the registry value
    /// "selfsignedCertName", else the computer name.
    std::string getSetting_CertHostName();
    /// Stores the host name for self-signed certificates in the registry; failures are only logged.
    void saveSetting_CertHostName(const std::string& hostName);
    /// The certificate manager.
    certificate::CertManager& getCertManager() noexcept { return certManager; }
    /// Text dump and PEM of the certificate that the last check accepted.
    const std::string& getCertificateText() const noexcept { return certificateText; }
    /// Content of the chain file loaded by the last check; empty when none was loaded.
    const std::string& getChainText() const noexcept { return chainText; }

private:
    friend class common::SingletonBase<AppContextOrvoWolProxy>;

    AppContextOrvoWolProxy();

    void storeServerConfig(std::shared_ptr<const data::wolproxy::ServerConfig> config);
    void writeConfigFile(const std::shared_ptr<const data::wolproxy::ServerConfig>& config,
                         const std::string& path) const;
    bool createSelfSignedCertificate(const std::string& hostName, const std::string& certFile,
                                     const std::string& keyFile, const std::string& chainFile);
    void abandonServer(ServerStatus status);
    void restartServerThread();
    // Call with restartMutex held.
    void joinRestartThread();

    boostutils::IOServicePool ioServicePool;
    std::string configDirectory;
    std::string sysconfigDirectory;
    std::string dataDirectory;
    std::string logDirectory;
    std::string installDirectory;
    // Guards server start and stop, windowsVersion and the host-name setting.
    std::recursive_mutex mutex;
    std::string windowsVersion;
    orvogateway::WolManager wolManager;
    certificate::CertManager certManager;
    // Optional only so that the destructor can free it before OPENSSL_cleanup.
    std::optional<boost::asio::ssl::context> sslContext;
    const std::string randomAlphabet;
    std::int32_t logLevelOverride = -1;
    std::list<std::shared_ptr<transport::Connection>> connections;
    boost::asio::io_context ioContext;
    std::shared_ptr<http::HttpsServer> httpsServer;
    std::mutex connectionMutex;
    ServerStatus serverStatus = ServerStatus::Stopped;
    std::string errorMessage;
    std::string certificateText;
    std::string chainText;
    std::shared_ptr<const data::wolproxy::ServerConfig> serverConfig;
    std::uint16_t portParameter = 0;
    std::string certificateFileParameter;
    std::string keyFileParameter;
    std::string chainFileParameter;
    // Guards restartThread. Apart from mutex, which the restart itself takes.
    std::mutex restartMutex;
    // The running or last restart: joined before the next one starts and
    // before the destructor releases what the restart uses.
    boost::thread restartThread;
};

}  // namespace quenmark::pelorvowebservices
