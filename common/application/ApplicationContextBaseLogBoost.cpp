/*
 * Keeps five log4cplus appender records and a level, fills them from the logging element of a
 * property tree, writes them back, and rebuilds the root logger's appenders from them.
 * configureLogging reads the level and each known section in document order, then installAppenders
 * clears the root logger and adds one appender per enabled record, or a null appender when none is
 * left. Before any configuration, initDefaultLogging gives the root logger a plain console
 * appender. Writing turns each record into a section with the keys the readers use, shifting the
 * schedule between the file's 1-based and the record's 0-based numbering.
 */
#include "common/application/ApplicationContextBaseLogBoost.hpp"

#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <boost/filesystem/path.hpp>
#include <boost/locale/generator.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>
#include <memory>

namespace quenmark::common {

namespace {

using boost::property_tree::ptree;

constexpr const char* kLoggingPath = "server.config.logging";
constexpr const char* kStandardFilename = "Dravel.log";
// Backup count for both rolling records at construction and for any section that omits
// maxBackupIndex.
constexpr int kStandardMaxBackupIndex = 10;
// A rolling-file section without "maxFileSize" reads as 1 MiB, not the record's 10 MiB.
constexpr unsigned kReadDefaultMaxFileSize = 1048576;
// DAILY in the record's 0-based numbering; kScheduleCount is the number of valid schedules.
constexpr int kDaily = 2;
constexpr int kScheduleCount = 6;

// Each record starts with a pattern layout on the default pattern; enabled keeps the record's
// default, which is off.
LogAppenderConfig makeRecord(const char* type) {
    LogAppenderConfig record;
    record.setAppenderType(type);
    record.setLayout("log4cplus::PatternLayout");
    record.setConversionPattern(ApplicationContextBaseLogBoost::kDefaultPattern);
    return record;
}

LogAppenderConfig makeFileRecord(const char* type) {
    auto record = makeRecord(type);
    record.setFilename(kStandardFilename);
    return record;
}

// A section that leaves out enabled switches its appender off, and one that leaves out layout gets
// a pattern layout again, whatever the record held before.
void readCommonKeys(LogAppenderConfig& record, const ptree& section) {
    record.setLayout(section.get<std::string>("layout", "log4cplus::PatternLayout"));
    record.setConversionPattern(
        section.get<std::string>("conversationPattern", ApplicationContextBaseLogBoost::kDefaultPattern));
    record.setEnabled(section.get<bool>("enabled", false));
}

void readFilename(LogAppenderConfig& record, const ptree& section) {
    record.setFilename(section.get<std::string>("filename", kStandardFilename));
}

// The file counts schedules from 1 (MONTHLY); the record from 0.
int readSchedule(const ptree& section) {
    const int stored = section.get<int>("schedule", kDaily + 1);
    // Values outside 1 to 6 fall back to DAILY: for example 1 gives 0 (MONTHLY), 3 gives 2
    // (DAILY), and 0 or 7 give 2.
    return stored >= 1 && stored <= kScheduleCount ? stored - 1 : kDaily;
}

ptree& addSection(ptree& tree, const char* name, const LogAppenderConfig& record) {
    // add_child appends a new node on every call, so writing twice into one tree gives two
    // sections of the same name.
    auto& section = tree.add_child(std::string(kLoggingPath) + "." + name, ptree());
    section.put("layout", record.getLayout());
    section.put("conversationPattern", record.getConversionPattern());
    section.put("enabled", record.isEnabled());
    return section;
}

void addAppender(log4cplus::Logger& root, const LogAppenderConfig& record, const std::string& logFileDirectory) {
    // A record whose appender cannot be built is skipped; createAppender has already reported why.
    if (auto appender = record.createAppender(logFileDirectory)) {
        root.addAppender(appender);
    }
}

}  // namespace

ApplicationContextBaseLogBoost::ApplicationContextBaseLogBoost()
    : consoleAppenderConfig(makeRecord("log4cplus::ConsoleAppender")),
      win32DebugAppenderConfig(makeRecord("log4cplus::Win32DebugAppender")),
      fileAppenderConfig(makeFileRecord("log4cplus::FileAppender")),
      rollingFileAppenderConfig(makeFileRecord("log4cplus::RollingFileAppender")),
      dailyRollingFileAppenderConfig(makeFileRecord("log4cplus::DailyRollingFileAppender")) {
    // Only the rolling kinds get a backup count and only the daily kind a DAILY schedule; the
    // other records keep the record defaults.
    rollingFileAppenderConfig.setMaxBackupIndex(kStandardMaxBackupIndex);
    rollingFileAppenderConfig.setMaxFileSize(LogAppenderConfig::kDefaultMaxFileSize);
    dailyRollingFileAppenderConfig.setMaxBackupIndex(kStandardMaxBackupIndex);
    dailyRollingFileAppenderConfig.setSchedule(kDaily);
    // path::imbue is static, so this changes narrow-path conversion for every boost::filesystem
    // path in the process.
    boost::filesystem::path::imbue(boost::locale::generator().generate("en_US.UTF-8"));
}

ApplicationContextBaseLogBoost::~ApplicationContextBaseLogBoost() = default;

bool ApplicationContextBaseLogBoost::init() { return true; }

void ApplicationContextBaseLogBoost::cleanup() {}

void ApplicationContextBaseLogBoost::initDefaultLogging() {
    // log4cplus takes ownership of the raw pointer through its own shared pointer.
    log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(false, false));
    console->setName("Standard Console Appender");
    console->setLayout(std::make_unique<log4cplus::PatternLayout>(kDefaultPattern));
    auto root = log4cplus::Logger::getRoot();
    // Added beside whatever appenders the root logger already has, so a second call gives a second
    // console appender.
    root.addAppender(console);
    root.setLogLevel(kDefaultLogLevel);
}

void ApplicationContextBaseLogBoost::configureLogging(const ptree& tree, unsigned /*version*/, bool forceConsole,
                                                      const std::string& logFileDirectory) {
    // Without a logging element the records and level keep their current values, yet the appenders
    // are still rebuilt from them below.
    if (const auto logging = tree.get_child_optional(kLoggingPath)) {
        // A missing logLevel, or one that does not convert to int, reads as INFO.
        logLevel = logging->get<int>("logLevel", kDefaultLogLevel);
        readLoggingSections(*logging);
    }
    installAppenders(forceConsole, logFileDirectory);
    // Set only after the appenders are in place; being atomic, it can be read from other threads.
    loggingConfigured = true;
}

void ApplicationContextBaseLogBoost::readLoggingSections(const ptree& logging) {
    try {
        // Document order: a section given twice is read twice and the later one wins.
        for (const auto& [name, section] : logging) {
            // Names are matched exactly and case-sensitively; any other child, logLevel included,
            // is ignored here.
            if (name == "console") {
                readConsoleAppenderConfig(section);
            } else if (name == "rollingfile") {
                readRollingFileAppenderConfig(section);
            } else if (name == "dailyrollingfile") {
                readDailyRollingFileAppenderConfig(section);
            } else if (name == "file") {
                readFileAppenderConfig(section);
            } else if (name == "win32debug") {
                readWin32DebugAppenderConfig(section);
            }
        }
    } catch (const std::exception&) {
        // Keep what was read so far; the appenders are still rebuilt.
    }
}

void ApplicationContextBaseLogBoost::installAppenders(bool forceConsole, const std::string& logFileDirectory) const {
    auto root = log4cplus::Logger::getRoot();
    // Every existing appender goes, the one from initDefaultLogging included, so output reaches
    // only what the records now enable.
    root.removeAllAppenders();
    if (forceConsole) {
        // A fresh record is used, so forcing the console neither reads nor changes the stored
        // console record.
        auto console = makeRecord("log4cplus::ConsoleAppender");
        console.setEnabled(true);
        addAppender(root, console, logFileDirectory);
    } else if (consoleAppenderConfig.isEnabled()) {
        addAppender(root, consoleAppenderConfig, logFileDirectory);
    }
    for (const auto* record : {&fileAppenderConfig, &rollingFileAppenderConfig, &dailyRollingFileAppenderConfig,
                               &win32DebugAppenderConfig}) {
        if (record->isEnabled()) {
            addAppender(root, *record, logFileDirectory);
        }
    }
    if (root.getAllAppenders().empty()) {
        // With every appender off, log4cplus would print its own "No appenders could be found" lines.
        root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    }
    // The stored level takes effect here or through applyLogLevel, not when it is read.
    root.setLogLevel(logLevel);
}

void ApplicationContextBaseLogBoost::applyLogLevel() const { log4cplus::Logger::getRoot().setLogLevel(logLevel); }

void ApplicationContextBaseLogBoost::readConsoleAppenderConfig(const ptree& section) {
    // The type is set again on every read, so a section cannot switch a record to another appender
    // kind.
    consoleAppenderConfig.setAppenderType("log4cplus::ConsoleAppender");
    readCommonKeys(consoleAppenderConfig, section);
}

void ApplicationContextBaseLogBoost::readWin32DebugAppenderConfig(const ptree& section) {
    win32DebugAppenderConfig.setAppenderType("log4cplus::Win32DebugAppender");
    readCommonKeys(win32DebugAppenderConfig, section);
}

void ApplicationContextBaseLogBoost::readFileAppenderConfig(const ptree& section) {
    fileAppenderConfig.setAppenderType("log4cplus::FileAppender");
    readCommonKeys(fileAppenderConfig, section);
    readFilename(fileAppenderConfig, section);
}

void ApplicationContextBaseLogBoost::readRollingFileAppenderConfig(const ptree& section) {
    rollingFileAppenderConfig.setAppenderType("log4cplus::RollingFileAppender");
    readCommonKeys(rollingFileAppenderConfig, section);
    readFilename(rollingFileAppenderConfig, section);
    rollingFileAppenderConfig.setMaxBackupIndex(section.get<int>("maxBackupIndex", kStandardMaxBackupIndex));
    rollingFileAppenderConfig.setMaxFileSize(
        static_cast<int>(section.get<unsigned>("maxFileSize", kReadDefaultMaxFileSize)));
}

void ApplicationContextBaseLogBoost::readDailyRollingFileAppenderConfig(const ptree& section) {
    dailyRollingFileAppenderConfig.setAppenderType("log4cplus::DailyRollingFileAppender");
    readCommonKeys(dailyRollingFileAppenderConfig, section);
    readFilename(dailyRollingFileAppenderConfig, section);
    dailyRollingFileAppenderConfig.setMaxBackupIndex(section.get<int>("maxBackupIndex", kStandardMaxBackupIndex));
    dailyRollingFileAppenderConfig.setSchedule(readSchedule(section));
}

void ApplicationContextBaseLogBoost::writeLoggingConfig(ptree& tree) const {
    // The logging element is added fresh, not looked up; on a tree that already has one this makes
    // a second, and the sections below go under the first match of the path.
    tree.add_child(kLoggingPath, ptree()).put("logLevel", logLevel);
    writeConsoleAppenderConfig(tree);
    // Readers match sections by name, so this fixed order need not match any read order.
    writeDailyRollingFileAppenderConfig(tree);
    writeFileAppenderConfig(tree);
    writeRollingFileAppenderConfig(tree);
    writeWin32DebugAppenderConfig(tree);
}

void ApplicationContextBaseLogBoost::writeLogLevelConfig(ptree& tree) const {
    tree.add_child(kLoggingPath, ptree()).put("logLevel", logLevel);
}

void ApplicationContextBaseLogBoost::writeConsoleAppenderConfig(ptree& tree) const {
    addSection(tree, "console", consoleAppenderConfig);
}

void ApplicationContextBaseLogBoost::writeDailyRollingFileAppenderConfig(ptree& tree) const {
    auto& section = addSection(tree, "dailyrollingfile", dailyRollingFileAppenderConfig);
    section.put("filename", dailyRollingFileAppenderConfig.getFilename());
    section.put("maxBackupIndex", dailyRollingFileAppenderConfig.getMaxBackupIndex());
    const int schedule = dailyRollingFileAppenderConfig.getSchedule();
    // Writes the 1-based form: 5 becomes 6, and anything outside 0 to 5, such as -1, is written as
    // 3 (DAILY).
    section.put("schedule", schedule >= 0 && schedule < kScheduleCount ? schedule + 1 : kDaily + 1);
}

void ApplicationContextBaseLogBoost::writeFileAppenderConfig(ptree& tree) const {
    addSection(tree, "file", fileAppenderConfig).put("filename", fileAppenderConfig.getFilename());
}

void ApplicationContextBaseLogBoost::writeRollingFileAppenderConfig(ptree& tree) const {
    auto& section = addSection(tree, "rollingfile", rollingFileAppenderConfig);
    section.put("filename", rollingFileAppenderConfig.getFilename());
    section.put("maxBackupIndex", rollingFileAppenderConfig.getMaxBackupIndex());
    section.put("maxFileSize", rollingFileAppenderConfig.getMaxFileSize());
}

void ApplicationContextBaseLogBoost::writeWin32DebugAppenderConfig(ptree& tree) const {
    addSection(tree, "win32debug", win32DebugAppenderConfig);
}

}  // namespace quenmark::common
