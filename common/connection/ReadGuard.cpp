#include "common/connection/ReadGuard.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <boost/system/system_error.hpp>

namespace quenmark::transport {

bool ReadGuard::take(const log4cplus::Logger& logger, const std::string& prefix, const std::string& operation) {
    if (readPending) {
        LOG4CPLUS_ERROR(logger, prefix << operation << " called but reading is already pending!");
        return false;
    }
    readPending = true;
    return true;
}

void ReadGuard::start(const log4cplus::Logger& logger, const std::string& prefix, const std::string& operation,
                      const std::string& catchAllReason, const std::function<void()>& startRead, const Fail& fail) {
    try {
        startRead();
    } catch (const std::exception& e) {  // boost::system::system_error included
        LOG4CPLUS_DEBUG(logger, prefix << operation << " throws '" << e.what() << "' shutting down connection!");
        fail(e.what());
    } catch (...) {
        LOG4CPLUS_DEBUG(logger, prefix << operation << " throws an exception, shutting down connection!");
        fail(catchAllReason);
    }
}

}  // namespace quenmark::transport
