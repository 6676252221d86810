/*
 * Turns one appender record into a live log4cplus appender: the factory registered under the
 * record's type name builds it from a property set derived from the record, then the record's
 * layout is set on it. Each failure goes to log4cplus's internal diagnostic log and yields an
 * empty pointer, which callers test before attaching.
 */
#include "common/application/LogAppenderConfig.hpp"

#include <log4cplus/helpers/loglog.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/layout.h>
#include <log4cplus/spi/factory.h>

#include <array>
#include <exception>
#include <memory>

namespace quenmark::common {

namespace {

constexpr const char* kDiagnosticPrefix = "PropertyConfigurator::configureAppenders()- ";

// log4cplus's DailyRollingFileAppender schedule names, indexed by the record's value.
constexpr std::array<const char*, 6> kScheduleNames = {"MONTHLY",     "WEEKLY", "DAILY",
                                                       "TWICE_DAILY", "HOURLY", "MINUTELY"};

std::string resolveFilename(const std::string& filename, const std::string& logFileDirectory) {
    // Only a leading '/' counts as absolute, and an empty name or an empty directory leaves the
    // name as it is. Example: directory "logs" and file "a.log" give "logs/a.log", and "logs/"
    // gives the same.
    if (filename.empty() || filename.front() == '/' || logFileDirectory.empty()) {
        return filename;
    }
    return logFileDirectory.back() == '/' ? logFileDirectory + filename : logFileDirectory + "/" + filename;
}

}  // namespace

// Goes through the setters one field at a time, so every field, enabled included, ends up equal to
// other's.
void LogAppenderConfig::assign(const LogAppenderConfig& other) {
    setAppenderType(other.getAppenderType());
    setLayout(other.getLayout());
    setConversionPattern(other.getConversionPattern());
    setFilename(other.getFilename());
    setMaxFileSize(other.getMaxFileSize());
    setMaxBackupIndex(other.getMaxBackupIndex());
    setSchedule(other.getSchedule());
    setEnabled(other.isEnabled());
}

log4cplus::SharedAppenderPtr LogAppenderConfig::createAppender(const std::string& logFileDirectory) const {
    // The registry is keyed by the full type name, such as "log4cplus::FileAppender"; an
    // unregistered name ends here.
    auto* const factory = log4cplus::spi::getAppenderFactoryRegistry().get(appenderType);
    if (factory == nullptr) {
        log4cplus::helpers::getLogLog().error(std::string(kDiagnosticPrefix) +
                                              "Cannot find AppenderFactory: " + appenderType);
        return log4cplus::SharedAppenderPtr();
    }
    log4cplus::SharedAppenderPtr appender;
    try {
        appender = factory->createObject(appenderProperties(logFileDirectory));
    } catch (const std::exception& e) {
        log4cplus::helpers::getLogLog().error(std::string(kDiagnosticPrefix) +
                                              "Error while creating Appender: " + e.what());
        return log4cplus::SharedAppenderPtr();
    }
    if (!appender) {
        log4cplus::helpers::getLogLog().error(std::string(kDiagnosticPrefix) + "Failed to create appender: ");
        return log4cplus::SharedAppenderPtr();
    }
    // Applied after construction, so it replaces whatever layout the factory gave the appender.
    applyLayout(*appender);
    return appender;
}

log4cplus::helpers::Properties LogAppenderConfig::appenderProperties(const std::string& logFileDirectory) const {
    // Every kind gets the same set; each factory takes the keys it knows.
    log4cplus::helpers::Properties properties;
    properties.setProperty("Append", "true");
    properties.setProperty("ImmediateFlush", "true");
    // An empty name sends no File key rather than an empty path.
    if (!filename.empty()) {
        properties.setProperty("File", resolveFilename(filename, logFileDirectory));
    }
    properties.setProperty("MaxFileSize", std::to_string(maxFileSize));
    properties.setProperty("MaxBackupIndex", std::to_string(maxBackupIndex));
    // A schedule outside 0 to 5 sends no Schedule key, leaving the choice to the factory.
    if (schedule >= 0 && schedule < static_cast<int>(kScheduleNames.size())) {
        properties.setProperty("Schedule", kScheduleNames[static_cast<std::size_t>(schedule)]);
    }
    return properties;
}

void LogAppenderConfig::applyLayout(log4cplus::Appender& appender) const {
    if (layout.empty()) {
        return;  // the appender keeps its own default layout
    }
    // Any other non-empty name gets a SimpleLayout; the conversion pattern is used only by the
    // pattern layout.
    if (layout == "log4cplus::PatternLayout") {
        appender.setLayout(std::make_unique<log4cplus::PatternLayout>(conversionPattern));
    } else if (layout == "log4cplus::TTCCLayout") {
        appender.setLayout(std::make_unique<log4cplus::TTCCLayout>());
    } else {
        appender.setLayout(std::make_unique<log4cplus::SimpleLayout>());
    }
}

}  // namespace quenmark::common
