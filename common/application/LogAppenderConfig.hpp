#pragma once

#include <log4cplus/appender.h>

#include <string>

namespace quenmark::common {

/// The settings of one log4cplus appender as the configuration file keeps them.
class LogAppenderConfig {
public:
    /// Size at which a rolling file rolls over when nothing else is set (10 MiB).
    static constexpr int kDefaultMaxFileSize = 10485760;
    /// WEEKLY in log4cplus's schedule numbering.
    static constexpr int kDefaultSchedule = 1;

    /// Factory name of the appender, e.g. "log4cplus::RollingFileAppender".
    const std::string& getAppenderType() const noexcept { return appenderType; }
    /// Layout class name.
    const std::string& getLayout() const noexcept { return layout; }
    /// Pattern of a pattern layout.
    const std::string& getConversionPattern() const noexcept { return conversionPattern; }
    /// Log file name of the file kinds.
    const std::string& getFilename() const noexcept { return filename; }
    /// Size in bytes at which a rolling file rolls over.
    int getMaxFileSize() const noexcept { return maxFileSize; }
    /// Number of rolled-over files kept.
    int getMaxBackupIndex() const noexcept { return maxBackupIndex; }
    /// Roll-over schedule, 0 MONTHLY to 5 MINUTELY.
    int getSchedule() const noexcept { return schedule; }
    /// Whether an appender is built from this record.
    bool isEnabled() const noexcept { return enabled; }

    /// Sets the factory name.
    void setAppenderType(std::string value) { appenderType = std::move(value); }
    /// Sets the layout class name.
    void setLayout(std::string value) { layout = std::move(value); }
    /// Sets the pattern of a pattern layout.
    void setConversionPattern(std::string value) { conversionPattern = std::move(value); }
    /// Sets the log file name.
    void setFilename(std::string value) { filename = std::move(value); }
    /// Sets the roll-over size.
    void setMaxFileSize(int value) { maxFileSize = value; }
    /// Sets the number of rolled-over files kept.
    void setMaxBackupIndex(int value) { maxBackupIndex = value; }
    /// Sets the roll-over schedule.
    void setSchedule(int value) { schedule = value; }
    /// Switches the record on or off.
    void setEnabled(bool value) { enabled = value; }
    /// Copies every field of other.
    void assign(const LogAppenderConfig& other);

    /// Builds an appender from the record; empty when none could be built (the
    /// reason goes to log4cplus's diagnostic log). A relative file name is taken
    /// relative to logFileDirectory when that is given.
    log4cplus::SharedAppenderPtr createAppender(const std::string& logFileDirectory = "") const;

private:
    log4cplus::helpers::Properties appenderProperties(const std::string& logFileDirectory) const;
    void applyLayout(log4cplus::Appender& appender) const;

    std::string appenderType;
    std::string layout;
    std::string conversionPattern;
    std::string filename;
    int maxFileSize = kDefaultMaxFileSize;
    int maxBackupIndex = 0;
    int schedule = kDefaultSchedule;
    bool enabled = false;
};

}  // namespace quenmark::common
