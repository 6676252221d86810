#include <boost/filesystem.hpp>

#include "common/openssl/CertManager.hpp"
#include "common/openssl/CertManagerHelpers.hpp"

// Backup, restore and removal of the certificate, key and chain files as one set.
namespace quenmark::certificate {

bool CertManager::fileExists(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    boost::system::error_code error;
    const auto type = boost::filesystem::status(path, error).type();
    return type != boost::filesystem::status_error && type != boost::filesystem::file_not_found;
}

}  // namespace quenmark::certificate
