#pragma once

#include <log4cplus/appender.h>
#include <log4cplus/helpers/loglog.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/nullappender.h>

#include <cstdio>
#include <cstdlib>

// Helpers shared by the fuzz targets; each target includes this once.
namespace quenmark::fuzz {

/// Every logger enabled down to TRACE into an appender that drops the lines,
/// so that the code building log messages from the input runs too.
inline void logEverythingNowhere() {
    log4cplus::helpers::LogLog::getLogLog()->setQuietMode(true);
    auto root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    root.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
}

/// Ends the run as a finding when a property of the code does not hold.
inline void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property violated: %s\n", property);
        std::abort();
    }
}

}  // namespace quenmark::fuzz
