/*
 * Writes ReadGuard's two log lines: an ERROR when a read is refused because one is already
 * pending, and a DEBUG when starting a read throws.
 */
#include "common/connection/ReadGuard.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

namespace quenmark::transport {

void ReadGuard::refuse(const log4cplus::Logger& logger, const std::string& prefix, const char* operation) {
    LOG4CPLUS_ERROR(logger, prefix << operation << " called but reading is already pending!");
}

void ReadGuard::reportThrow(const log4cplus::Logger& logger, const std::string& prefix, const char* operation,
                            const char* what) {
    // what is null for an exception that is not a std::exception, so that line carries no message
    // text.
    if (what != nullptr) {
        LOG4CPLUS_DEBUG(logger, prefix << operation << " throws '" << what << "' shutting down connection!");
    } else {
        LOG4CPLUS_DEBUG(logger, prefix << operation << " throws an exception, shutting down connection!");
    }
}

}  // namespace quenmark::transport
