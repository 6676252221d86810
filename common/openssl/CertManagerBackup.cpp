#include <log4cplus/loggingmacros.h>
#include <openssl/err.h>
#include <sys/types.h>

#include <array>
#include <boost/filesystem.hpp>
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

// The names of certificate, key and chain, in that order, as every set below lists them.
using SetNames = std::array<std::string, 3>;
constexpr std::size_t kCertificate = 0;
constexpr std::size_t kKey = 1;
constexpr std::size_t kChain = 2;

void logCopyFailure(const std::string& source, const std::string& target, int error, const std::string& logPrefix) {
    LOG4CPLUS_ERROR(logger(),
                    logPrefix << "boost::filesystem::copy_file failed with error message: " << detail::errnoText(error)
                              << " for file '" << source << "' and file '" << target << "' !");
}

// What a failed removal is: a backup keeps the warning it always had.
enum class RemoveFailure { Warning, Error };

void logRemoveFailure(RemoveFailure level, const std::string& path, int error, const std::string& logPrefix) {
    const std::string text = logPrefix +
                             "boost::filesystem::remove failed with error message: " + detail::errnoText(error) +
                             " for file " + path;
    if (level == RemoveFailure::Warning) {
        LOG4CPLUS_WARN(logger(), text);
    } else {
        LOG4CPLUS_ERROR(logger(), text);
    }
}

// False after logging when nothing exists at path.
bool requireFile(const std::string& path, const char* lead, const char* tail, const std::string& logPrefix) {
    if (CertManager::fileExists(path)) {
        return true;
    }
    LOG4CPLUS_ERROR(logger(), logPrefix << lead << path << tail);
    return false;
}

// False after logging when two of the six files are one: a copy over its own
// source, or two copies to one place, would lose a file for good.
bool eachFileOnce(const SetNames& live, const SetNames& backups, const char* tail, const std::string& logPrefix) {
    const std::vector<std::string> paths = {live[0], live[1], live[2], backups[0], backups[1], backups[2]};
    const auto roles = detail::fileNamedTwice(paths);
    if (!roles) {
        return true;
    }
    LOG4CPLUS_ERROR(
        logger(), logPrefix << detail::namedTwiceText(
                                   *roles, paths, {"cert", "key", "chain", "cert backup", "key backup", "chain backup"})
                            << tail);
    return false;
}

// What copying one set over another writes: each source's content over its
// target, and no chain target without a chain source. A key's copy is its
// owner's alone; the others keep the source's mode. Nothing after logging when
// a source cannot be read (or is larger than the next start reads).
std::optional<std::vector<platform::FileChange>> copyChanges(const SetNames& sources, const SetNames& targets,
                                                             bool hasChain, const std::string& logPrefix) {
    std::vector<platform::FileChange> changes;
    for (std::size_t i = 0; i < (hasChain ? 3 : 2); ++i) {
        std::string content;
        mode_t mode = 0;
        const int error =
            platform::readFileContent(sources[i], content, static_cast<std::size_t>(CertManager::kMaxFileBytes), &mode);
        if (error != 0) {
            logCopyFailure(sources[i], targets[i], error, logPrefix);
            return std::nullopt;
        }
        changes.push_back({targets[i], std::move(content), i == kKey ? detail::kPrivateKeyMode : mode});
    }
    if (!hasChain) {
        changes.push_back({targets[kChain], std::nullopt, detail::kCertificateMode});
    }
    return changes;
}

// Replaces the targets of changes as one set; false after logging when that
// failed, and then every target stands as it stood.
bool replaceSet(const std::vector<platform::FileChange>& changes, const SetNames& sources, const char* operation,
                RemoveFailure removeFailureLevel, const std::string& logPrefix) {
    const auto outcome = detail::replaceFiles(changes, operation, logPrefix);
    if (outcome.failure == platform::FileSetOutcome::Failure::None) {
        return true;
    }
    const auto& change = changes[outcome.index];
    if (change.content) {
        logCopyFailure(sources[outcome.index], change.path, outcome.error, logPrefix);
    } else {
        logRemoveFailure(removeFailureLevel, change.path, outcome.error, logPrefix);
    }
    return false;
}

// False after logging unless the key backup is the private key of the
// certificate backup: restored, the pair must be one a server can start with.
bool backupIsAPair(const std::vector<platform::FileChange>& changes, const SetNames& backups,
                   const std::string& logPrefix) {
    switch (detail::matchKey(*changes[kCertificate].content, *changes[kKey].content)) {
        case detail::KeyMatch::Matches:
            return true;
        case detail::KeyMatch::NoCertificate:
            LOG4CPLUS_ERROR(logger(), logPrefix << "Backup cert file '" << backups[kCertificate]
                                                << "' holds no readable certificate, aborting restore!");
            break;
        case detail::KeyMatch::NoKey:
            LOG4CPLUS_ERROR(logger(), logPrefix << "Backup key file '" << backups[kKey]
                                                << "' holds no readable private key, aborting restore!");
            break;
        case detail::KeyMatch::OtherKey:
            LOG4CPLUS_ERROR(logger(), logPrefix << "Backup key file '" << backups[kKey]
                                                << "' does not belong to backup cert file '" << backups[kCertificate]
                                                << "', aborting restore!");
            break;
    }
    ERR_clear_error();
    return false;
}

// Makes the live chain of the chain backup's certificates alone, each
// re-encoded as an import writes them, so that nothing else of the backup (a
// private key above all) reaches a file that anyone may read. A backup of
// white space only gives an empty chain, as the server starts with one. False
// after logging unless the chain backup reads as an uploaded chain must:
// every block decodes and its certificates parse; a chain cut short would
// stop the next start.
bool takeCertificatesOfChainBackup(std::vector<platform::FileChange>& changes, const SetNames& backups,
                                   const std::string& logPrefix) {
    auto& chain = changes[kChain].content;
    if (chain == std::nullopt) {
        return true;
    }
    const auto [start, length] = detail::withoutMark(chain->data(), chain->size());
    if (detail::isBlank(start, length)) {
        chain->clear();
        return true;
    }
    if (auto certificates = detail::certificatesPem(start, length)) {
        *chain = std::move(*certificates);
        return true;
    }
    ERR_clear_error();
    LOG4CPLUS_ERROR(logger(), logPrefix << "Backup chain file '" << backups[kChain]
                                        << "' holds no readable certificate chain, aborting restore!");
    return false;
}

void logUnserved(const SetNames& backups, const std::string& reason, const std::string& logPrefix) {
    LOG4CPLUS_ERROR(logger(), logPrefix << "The server cannot serve the backup set of cert file '"
                                        << backups[kCertificate] << "': " << reason << ", aborting restore!");
}

// Makes the live certificate file of the certificate backup's certificates
// alone, each re-encoded as an import writes them: a private key in the backup
// never reaches a file that anyone may read, and a trusted certificate becomes
// the plain one that the start reads. The text dump before a certificate goes
// too; it is rebuilt from the certificate. False after logging when a block
// cannot be read, which stops the server's loading as well.
bool takeCertificatesOfCertificateBackup(std::vector<platform::FileChange>& changes, const SetNames& backups,
                                         const std::string& logPrefix) {
    auto& certificate = *changes[kCertificate].content;
    const auto [start, length] = detail::withoutMark(certificate.data(), certificate.size());
    if (auto certificates = detail::certificatesPem(start, length)) {
        certificate = std::move(*certificates);
        return true;
    }
    const char* const reason = ERR_reason_error_string(ERR_peek_error());
    ERR_clear_error();
    logUnserved(backups, reason != nullptr ? reason : "unknown error", logPrefix);
    return false;
}

// False after logging unless the server would serve the set that the restore writes.
bool serverServes(const std::vector<platform::FileChange>& changes, const SetNames& backups,
                  const std::string& logPrefix) {
    const auto refusal =
        CertManager::serveRefusal(*changes[kCertificate].content, changes[kChain].content, *changes[kKey].content);
    if (!refusal) {
        return true;
    }
    logUnserved(backups, refusal->reason, logPrefix);
    return false;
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
    const SetNames live = {certFile, keyFile, chainFile};
    const SetNames backups = {certBackup, keyBackup, chainBackup};
    if (!requireFile(certFile, "Backup cannot find cert file '", "', aborting backup!", logPrefix) ||
        !requireFile(keyFile, "Backup cannot find key file '", "', aborting backup!", logPrefix) ||
        !eachFileOnce(live, backups, ", aborting backup!", logPrefix)) {
        return false;
    }
    const bool hasChain = fileExists(chainFile);
    warnIfPresent(certBackup, "Backup overwrites already present cert backup file '", logPrefix);
    warnIfPresent(keyBackup, "Backup overwrites already present key backup file '", logPrefix);
    warnIfPresent(chainBackup, "Backup overwrites or deletes already present chain backup file '", logPrefix);
    // The backups are replaced as one: a failure leaves the previous backup set whole.
    const auto changes = copyChanges(live, backups, hasChain, logPrefix);
    return changes && replaceSet(*changes, live, "backup", RemoveFailure::Warning, logPrefix);
}

bool CertManager::restoreCertificate(const std::string& certFile, const std::string& keyFile,
                                     const std::string& chainFile, const std::string& certBackup,
                                     const std::string& keyBackup, const std::string& chainBackup,
                                     const std::string& logPrefix) {
    const SetNames live = {certFile, keyFile, chainFile};
    const SetNames backups = {certBackup, keyBackup, chainBackup};
    if (!requireFile(certBackup, "Cannot find backup cert file '", "', aborting restore!", logPrefix) ||
        !requireFile(keyBackup, "Cannot find backup key file '", "', aborting restore!", logPrefix) ||
        !eachFileOnce(live, backups, ", aborting restore!", logPrefix)) {
        return false;
    }
    const bool hasChain = fileExists(chainBackup);
    auto changes = copyChanges(backups, live, hasChain, logPrefix);
    // The live set is replaced as one: a certificate never stands beside a key that is not its own.
    if (!changes || !backupIsAPair(*changes, backups, logPrefix) ||
        !takeCertificatesOfCertificateBackup(*changes, backups, logPrefix) ||
        !takeCertificatesOfChainBackup(*changes, backups, logPrefix) || !serverServes(*changes, backups, logPrefix) ||
        !replaceSet(*changes, backups, "restore", RemoveFailure::Error, logPrefix)) {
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
