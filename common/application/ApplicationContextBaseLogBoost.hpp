#pragma once

#include <atomic>
#include <boost/property_tree/ptree_fwd.hpp>
#include <string>

#include "common/application/LogAppenderConfig.hpp"

namespace quenmark::common {

/// Base of an application context: the logging state (five appender records
/// and the level), the console logging that stands before any configuration,
/// and the "logging" section of the XML configuration file.
class ApplicationContextBaseLogBoost {
public:
    /// The layout pattern every record starts with.
    static constexpr const char* kDefaultPattern = "%d{%Y.%m.%d %H:%M:%S.%q} %-15.15c %-5.5p - %m%n";
    /// INFO in log4cplus's numbering.
    static constexpr int kDefaultLogLevel = 20000;

    ApplicationContextBaseLogBoost(const ApplicationContextBaseLogBoost&) = delete;
    ApplicationContextBaseLogBoost& operator=(const ApplicationContextBaseLogBoost&) = delete;
    virtual ~ApplicationContextBaseLogBoost();

    /// Initialises the application; the base has nothing to do.
    virtual bool init();
    /// Releases what init set up; the base has nothing to do.
    virtual void cleanup();
    /// Logs everything at INFO to a console appender on standard output.
    virtual void initDefaultLogging();
    /// Full path of the configuration file.
    virtual std::string getConfigFileName() = 0;

    /// Reads the "server.config.logging" element into the records and rebuilds
    /// the root logger's appenders. forceConsole installs a default console
    /// appender whatever the console record says. Relative log file names are
    /// taken relative to logFileDirectory when it is given.
    void configureLogging(const boost::property_tree::ptree& tree, unsigned version, bool forceConsole,
                          const std::string& logFileDirectory = "");
    /// Adds "server.config.logging" with the level and all five sections to tree.
    void writeLoggingConfig(boost::property_tree::ptree& tree) const;
    /// Adds "server.config.logging" holding only the level.
    void writeLogLevelConfig(boost::property_tree::ptree& tree) const;

    /// The console record.
    LogAppenderConfig& getConsoleAppenderConfig() noexcept { return consoleAppenderConfig; }
    /// The debugger-output record.
    LogAppenderConfig& getWin32DebugAppenderConfig() noexcept { return win32DebugAppenderConfig; }
    /// The file record.
    LogAppenderConfig& getFileAppenderConfig() noexcept { return fileAppenderConfig; }
    /// The rolling-file record.
    LogAppenderConfig& getRollingFileAppenderConfig() noexcept { return rollingFileAppenderConfig; }
    /// The daily-rolling-file record.
    LogAppenderConfig& getDailyRollingFileAppenderConfig() noexcept { return dailyRollingFileAppenderConfig; }
    /// The configured log level.
    int getLogLevel() const noexcept { return logLevel; }
    /// Sets the log level without applying it.
    void setLogLevel(int level) noexcept { logLevel = level; }
    /// Sets the root logger's level to the configured level.
    void applyLogLevel() const;
    /// True once configureLogging has run.
    bool isLoggingConfigured() const noexcept { return loggingConfigured; }

protected:
    /// Sets the logging state and makes narrow paths UTF-8.
    ApplicationContextBaseLogBoost();

    /// Reads a "console" section.
    void readConsoleAppenderConfig(const boost::property_tree::ptree& section);
    /// Reads a "win32debug" section.
    void readWin32DebugAppenderConfig(const boost::property_tree::ptree& section);
    /// Reads a "file" section.
    void readFileAppenderConfig(const boost::property_tree::ptree& section);
    /// Reads a "rollingfile" section.
    void readRollingFileAppenderConfig(const boost::property_tree::ptree& section);
    /// Reads a "dailyrollingfile" section.
    void readDailyRollingFileAppenderConfig(const boost::property_tree::ptree& section);

    /// Adds a "console" section.
    void writeConsoleAppenderConfig(boost::property_tree::ptree& tree) const;
    /// Adds a "dailyrollingfile" section.
    void writeDailyRollingFileAppenderConfig(boost::property_tree::ptree& tree) const;
    /// Adds a "file" section.
    void writeFileAppenderConfig(boost::property_tree::ptree& tree) const;
    /// Adds a "rollingfile" section.
    void writeRollingFileAppenderConfig(boost::property_tree::ptree& tree) const;
    /// Adds a "win32debug" section.
    void writeWin32DebugAppenderConfig(boost::property_tree::ptree& tree) const;

    LogAppenderConfig consoleAppenderConfig;
    LogAppenderConfig win32DebugAppenderConfig;
    LogAppenderConfig fileAppenderConfig;
    LogAppenderConfig rollingFileAppenderConfig;
    LogAppenderConfig dailyRollingFileAppenderConfig;
    int logLevel = kDefaultLogLevel;
    std::atomic<bool> loggingConfigured{false};

private:
    void readLoggingSections(const boost::property_tree::ptree& logging);
    void installAppenders(bool forceConsole, const std::string& logFileDirectory) const;
};

}  // namespace quenmark::common
