#include <log4cplus/loggingmacros.h>
#include <sys/stat.h>

#include <array>
#include <boost/filesystem.hpp>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/openssl/CertManager.hpp"
#include "common/openssl/CertManagerHelpers.hpp"
#include "common/platform/FileContent.hpp"
#include "common/platform/FileSet.hpp"

// Backup, restore and removal of the certificate, key and chain files as one set.
namespace quenmark::certificate {

using detail::logger;

namespace {

// The permission bits of path, for a copy that keeps them.
mode_t modeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : detail::kCertificateMode;
}

// Reads a copy's source. Only a regular file is read: a FIFO would wait for a writer for ever.
int readSource(const std::string& path, std::string& content, std::size_t maxBytes) {
    const int error = platform::checkRegularFile(path);
    return error != 0 ? error : platform::readFileContent(path, content, maxBytes);
}

void logCopyFailure(const std::string& source, const std::string& target, int error, const std::string& logPrefix) {
    LOG4CPLUS_ERROR(logger(),
                    logPrefix << "boost::filesystem::copy_file failed with error message: " << detail::errnoText(error)
                              << " for file '" << source << "' and file '" << target << "' !");
}

// Copies source over target, replacing target whole; logs a failure.
bool copyFile(const std::string& source, const std::string& target, mode_t mode, const std::string& logPrefix) {
    std::string content;
    int error = readSource(source, content, std::numeric_limits<std::size_t>::max());
    if (error == 0) {
        error = platform::replaceFileContent(target, content, mode);
    }
    if (error != 0) {
        logCopyFailure(source, target, error, logPrefix);
        return false;
    }
    return true;
}

// A copy of a certificate or chain keeps the source's mode; a key's copy is
// its owner's alone, also where it replaces a file that was not.
bool copyCertificate(const std::string& source, const std::string& target, const std::string& logPrefix) {
    return copyFile(source, target, modeOf(source), logPrefix);
}

bool copyKey(const std::string& source, const std::string& target, const std::string& logPrefix) {
    return copyFile(source, target, detail::kPrivateKeyMode, logPrefix);
}

// False after logging when nothing exists at path.
bool requireFile(const std::string& path, const char* lead, const char* tail, const std::string& logPrefix) {
    if (CertManager::fileExists(path)) {
        return true;
    }
    LOG4CPLUS_ERROR(logger(), logPrefix << lead << path << tail);
    return false;
}

// What a restore writes: each backup's content over its live file, and no
// live chain without a chain backup. Nothing after logging when a backup
// cannot be read (or is larger than the next start reads).
std::optional<std::vector<platform::FileChange>> restoreChanges(const std::array<std::string, 3>& backups,
                                                                const std::array<std::string, 3>& live, bool hasChain,
                                                                const std::string& logPrefix) {
    std::vector<platform::FileChange> changes;
    for (std::size_t i = 0; i < (hasChain ? 3 : 2); ++i) {
        std::string content;
        if (const int error = readSource(backups[i], content, CertManager::kMaxFileBytes); error != 0) {
            logCopyFailure(backups[i], live[i], error, logPrefix);
            return std::nullopt;
        }
        // A key's copy is its owner's alone; the others keep the backup's mode.
        changes.push_back({live[i], std::move(content), i == 1 ? detail::kPrivateKeyMode : modeOf(backups[i])});
    }
    if (!hasChain) {
        changes.push_back({live[2], std::nullopt, detail::kCertificateMode});
    }
    return changes;
}

void warnIfPresent(const std::string& path, const char* lead, const std::string& logPrefix) {
    if (CertManager::fileExists(path)) {
        LOG4CPLUS_WARN(logger(), logPrefix << lead << path << "'!");
    }
}

}  // namespace

bool CertManager::fileExists(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    boost::system::error_code error;
    const auto type = boost::filesystem::status(path, error).type();
    return type != boost::filesystem::status_error && type != boost::filesystem::file_not_found;
}

bool CertManager::backupCertificate(const std::string& certFile, const std::string& keyFile,
                                    const std::string& chainFile, const std::string& certBackup,
                                    const std::string& keyBackup, const std::string& chainBackup,
                                    const std::string& logPrefix) {
    if (!requireFile(certFile, "Backup cannot find cert file '", "', aborting backup!", logPrefix) ||
        !requireFile(keyFile, "Backup cannot find key file '", "', aborting backup!", logPrefix)) {
        return false;
    }
    const bool hasChain = fileExists(chainFile);
    warnIfPresent(certBackup, "Backup overwrites already present cert backup file '", logPrefix);
    warnIfPresent(keyBackup, "Backup overwrites already present key backup file '", logPrefix);
    warnIfPresent(chainBackup, "Backup overwrites or deletes already present chain backup file '", logPrefix);
    if (!copyCertificate(certFile, certBackup, logPrefix) || !copyKey(keyFile, keyBackup, logPrefix)) {
        return false;
    }
    if (hasChain) {
        return copyCertificate(chainFile, chainBackup, logPrefix);
    }
    return detail::removeIfPresent(chainBackup, logPrefix);
}

bool CertManager::restoreCertificate(const std::string& certFile, const std::string& keyFile,
                                     const std::string& chainFile, const std::string& certBackup,
                                     const std::string& keyBackup, const std::string& chainBackup,
                                     const std::string& logPrefix) {
    if (!requireFile(certBackup, "Cannot find backup cert file '", "', aborting restore!", logPrefix) ||
        !requireFile(keyBackup, "Cannot find backup key file '", "', aborting restore!", logPrefix)) {
        return false;
    }
    const bool hasChain = fileExists(chainBackup);
    const std::array<std::string, 3> backups = {certBackup, keyBackup, chainBackup};
    const std::array<std::string, 3> live = {certFile, keyFile, chainFile};
    const auto changes = restoreChanges(backups, live, hasChain, logPrefix);
    if (!changes) {
        return false;
    }
    // The live set is replaced as one: a certificate never stands beside a key that is not its own.
    const auto outcome = detail::replaceFiles(*changes, "restore", logPrefix);
    if (outcome.failure != platform::FileSetOutcome::Failure::None) {
        if ((*changes)[outcome.index].content) {
            logCopyFailure(backups[outcome.index], live[outcome.index], outcome.error, logPrefix);
        } else {
            LOG4CPLUS_ERROR(logger(), logPrefix << "boost::filesystem::remove failed with error message: "
                                                << detail::errnoText(outcome.error) << " for file " << chainFile);
        }
        return false;
    }
    if (hasChain) {
        detail::removeFile(chainBackup, logPrefix);
    }
    detail::removeFile(certBackup, logPrefix);
    detail::removeFile(keyBackup, logPrefix);
    return true;
}

bool CertManager::removeCertificate(const std::string& certFile, const std::string& keyFile,
                                    const std::string& chainFile, const std::string& logPrefix) {
    // Every file is tried; a file that exists and stays is a failure.
    bool removed = detail::removeFile(certFile, logPrefix);
    removed = detail::removeFile(keyFile, logPrefix) && removed;
    if (fileExists(chainFile)) {
        removed = detail::removeFile(chainFile, logPrefix) && removed;
    }
    return removed;
}

}  // namespace quenmark::certificate
