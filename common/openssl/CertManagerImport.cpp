#include <log4cplus/loggingmacros.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/openssl/CertManager.hpp"
#include "common/openssl/CertManagerHelpers.hpp"
#include "common/platform/FileSet.hpp"

// Import of a server certificate, its key and chain from PEM text or a PKCS#12 archive.
namespace quenmark::certificate {

using detail::logger;
using detail::withoutMark;

namespace {

using platform::FileChange;
using platform::FileSetOutcome;

// Certificate, key and chain, in that order; no chain removes the chain file.
std::vector<FileChange> importFiles(const std::array<std::string, 3>& paths, std::string certificate, std::string key,
                                    std::optional<std::string> chain) {
    return {{paths[0], std::move(certificate), detail::kCertificateMode},
            {paths[1], std::move(key), detail::kPrivateKeyMode},
            {paths[2], std::move(chain), detail::kCertificateMode}};
}

// The next start refuses a larger certificate, key or chain file.
bool fitsStartUpChecks(std::size_t size) { return size <= static_cast<std::size_t>(CertManager::kMaxFileBytes); }

// The first "CN" of the subject, up to a zero byte; nothing without one.
std::optional<std::string> firstCommonName(X509* certificate) {
    const ASN1_STRING* const data = detail::commonNameData(certificate);
    if (data == nullptr) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
    return std::string(bytes, std::find(bytes, bytes + ASN1_STRING_length(data), '\0'));
}

// What each of the three files holds, to name it in a text.
constexpr const char* kFileKinds[] = {"certificate", "private key", "chain"};

// The text that refuses an import whose targets name one file twice; none when each is a file of its own.
std::optional<std::string> targetNamedTwice(const std::string& certFile, const std::string& keyFile,
                                            const std::string& chainFile) {
    const std::vector<std::string> paths = {certFile, keyFile, chainFile};
    const auto roles = detail::fileNamedTwice(paths);
    if (!roles) {
        return std::nullopt;
    }
    return detail::namedTwiceText(*roles, paths, {std::begin(kFileKinds), std::end(kFileKinds)}) + "!";
}

// What an uploaded certificate or chain text puts in its file, which anyone
// may read: its certificates alone, each re-encoded, so that a private key
// beside them stays out. Nothing, with err set, when they cannot be encoded or
// the file would be larger than the next start reads.
std::optional<std::string> publicFileContent(std::pair<const char*, std::size_t> text, unsigned long& err) {
    auto pem = detail::certificatesPem(text.first, text.second);
    if (!pem) {
        err = ERR_get_error();
        return std::nullopt;
    }
    if (!fitsStartUpChecks(pem->size())) {
        err = EFBIG;
        return std::nullopt;
    }
    return pem;
}

// The texts of one PEM upload file that is too large or could not be written.
struct PemFileTexts {
    const char* tooLarge;
    const char* readLog;
    const char* readText;
    const char* openLog;
    const char* openText;
    const char* writeText;
    const char* replaceLog;
    const char* replaceText;
};

constexpr PemFileTexts kPemFileTexts[] = {
    {"The uploaded certificate is larger than 2 MB!", "Cannot read the existing certificate file to be replaced: ",
     "cannot read the existing certificate file to be replaced: ", "Cannot open certificate file for writing: ",
     "cannot open certificate file for writing: ", "write failed of cert file ",
     "Cannot replace the certificate file: ", "cannot replace the certificate file: "},
    {"The uploaded private key is larger than 2 MB!", "Cannot read the existing private key file to be replaced: ",
     "cannot read the existing private key file to be replaced: ", "Cannot open private key file for writing: ",
     "cannot open private key file for writing: ", "write failed of key file ",
     "Cannot replace the private key file: ", "cannot replace the private key file: "},
    {"The uploaded chain is larger than 2 MB!",
     "Cannot read the existing chain file to be replaced: ", "cannot read the existing chain file to be replaced: ",
     "Cannot open chain file for writing: ", "cannot open chain file for writing: ", "write failed of chain file ",
     "Cannot replace the chain file: ", "cannot replace the chain file: "},
};

// The log line and error text, each followed by the path, of a failed PEM upload file.
std::pair<const char*, const char*> pemFailureTexts(const FileSetOutcome& failure, const FileChange& file) {
    const PemFileTexts& texts = kPemFileTexts[failure.index];
    switch (failure.failure) {
        case FileSetOutcome::Failure::Reading:
            return {texts.readLog, texts.readText};
        case FileSetOutcome::Failure::Writing:
            return detail::isCreationError(failure.error) ? std::pair(texts.openLog, texts.openText)
                                                          : std::pair(texts.writeText, texts.writeText);
        default:
            return file.content ? std::pair(texts.replaceLog, texts.replaceText)
                                : std::pair("Cannot remove the old chain file: ", "cannot remove the old chain file: ");
    }
}

// Writes the checked PEM upload; false after logging, with err and errText set.
bool writePemFiles(const std::vector<FileChange>& files, unsigned long& err, std::string& errText,
                   const std::string& logPrefix) {
    const auto outcome = detail::replaceFiles(files, "import", logPrefix);
    if (outcome.failure == FileSetOutcome::Failure::None) {
        return true;
    }
    const FileChange& file = files[outcome.index];
    const auto [log, text] = pemFailureTexts(outcome, file);
    LOG4CPLUS_ERROR(logger(), logPrefix << log << file.path);
    errText = text + file.path + detail::notPutBackText(outcome);
    err = static_cast<unsigned long>(outcome.error);
    return false;
}

// The code of the oldest queued OpenSSL error, 1 when none is queued.
unsigned long oldestErrorCode() {
    const unsigned long code = ERR_get_error();
    return code == 0 ? 1 : code;
}

std::string reasonText(unsigned long code) {
    const char* const text = ERR_reason_error_string(code);
    return text != nullptr ? text : "unknown error";
}

// Archives from older tools are protected with RC2 or 3DES, which only
// OpenSSL's legacy provider has. It is loaded beside the default provider for
// the time of one import only, so that the process does not keep those
// algorithms at hand.
OsslProviderPtr loadLegacyProvider() {
    OsslProviderPtr provider(OSSL_PROVIDER_try_load(nullptr, "legacy", 1));
    // Without it, such an archive fails to parse with OpenSSL's own reason.
    ERR_clear_error();
    return provider;
}

// What an archive holds.
struct ArchiveContent {
    EvpPkeyPtr key;
    X509Ptr certificate;
    X509StackPtr authorities;
};

// The parsed archive; nothing with err and errText set.
std::optional<ArchiveContent> parseArchive(const char* pfx, std::uint64_t pfxLength, const char* password,
                                           unsigned long& err, std::string& errText) {
    const auto [data, size] = withoutMark(pfx, pfxLength);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const Pkcs12Ptr archive(d2i_PKCS12(nullptr, &bytes, static_cast<long>(size)));
    if (!archive) {
        err = oldestErrorCode();
        errText = reasonText(err);
        return std::nullopt;
    }
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* authorities = nullptr;
    if (PKCS12_parse(archive.get(), password, &key, &certificate, &authorities) != 1) {
        err = oldestErrorCode();
        const bool wrongPassword =
            ERR_GET_LIB(err) == ERR_LIB_PKCS12 && ERR_GET_REASON(err) == PKCS12_R_MAC_VERIFY_FAILURE;
        errText = wrongPassword ? "wrong password" : reasonText(err);
        return std::nullopt;
    }
    return ArchiveContent{EvpPkeyPtr(key), X509Ptr(certificate), X509StackPtr(authorities)};
}

// The three files of an archive (no chain when it holds no further
// certificate); nothing with err and errText set.
std::optional<std::vector<std::optional<std::string>>> archiveFiles(const ArchiveContent& content, unsigned long& err,
                                                                    std::string& errText) {
    const auto fail = [&](const char* text) {
        err = ERR_get_error();
        errText = text;
        return std::nullopt;
    };
    const auto text = detail::certificateText(content.certificate.get());
    if (!text) {
        return fail("X509_print_ex_fp failed!");
    }
    const auto pem = detail::certificatePem(content.certificate.get());
    if (!pem) {
        return fail("PEM_write_X509 failed while writing the certificate!");
    }
    const auto key = detail::privateKeyPem(content.key.get());
    if (!key) {
        return fail("Error writing private key file.");
    }
    const int further = sk_X509_num(content.authorities.get());
    std::string chain;
    for (int i = 0; i < further; ++i) {
        const auto block = detail::certificatePem(sk_X509_value(content.authorities.get(), i));
        if (!block) {
            return fail("PEM_write_X509 failed while writing the chain file!");
        }
        chain += *block;
    }
    return std::vector<std::optional<std::string>>{*text + *pem, *key,
                                                   further > 0 ? std::optional(std::move(chain)) : std::nullopt};
}

// False with err and errText set when a file made from the archive is larger than the next start reads.
bool archiveFilesFit(const std::vector<std::optional<std::string>>& files, unsigned long& err, std::string& errText) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i] && !fitsStartUpChecks(files[i]->size())) {
            err = EFBIG;
            errText = std::string("The ") + kFileKinds[i] + " file from the archive would be larger than 2 MB!";
            return false;
        }
    }
    return true;
}

// The text of an archive's file that could not be read, written or replaced.
std::string archiveFailureText(const FileSetOutcome& failure, const FileChange& file) {
    const std::string kind = kFileKinds[failure.index];
    const std::string quoted = " file '" + file.path + "'";
    switch (failure.failure) {
        case FileSetOutcome::Failure::Reading:
            return "Could not read the existing " + kind + quoted + " to be replaced !";
        case FileSetOutcome::Failure::Writing:
            return detail::isCreationError(failure.error) ? "Could not open " + kind + quoted + " for writing !"
                                                          : "Could not write " + kind + quoted + " !";
        default:
            return (file.content ? "Could not replace " + kind + quoted : "Could not remove the old chain" + quoted) +
                   " !" + detail::notPutBackText(failure);
    }
}

// The texts of a PEM upload, each without a leading byte-order mark.
struct PemUpload {
    std::pair<const char*, std::size_t> certificate;
    std::pair<const char*, std::size_t> key;
    bool hasChain;
    std::pair<const char*, std::size_t> chain;
};

// The text of the first check that the upload fails, with err (and errText
// where an in-memory check sets it); null when it passes them all.
const char* failedPemCheck(const PemUpload& upload, std::string& commonName, unsigned long& err, std::string& errText,
                           const std::string& logPrefix) {
    const std::pair<const char*, std::size_t> texts[] = {upload.certificate, upload.key, upload.chain};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        if (!fitsStartUpChecks(texts[i].second)) {
            err = EFBIG;
            return kPemFileTexts[i].tooLarge;
        }
    }
    const auto [certData, certSize] = upload.certificate;
    const auto [keyData, keySize] = upload.key;
    if (!CertManager::checkPemCertInMemory(certData, certSize, commonName, err, errText, logPrefix)) {
        return "In memory check of uploaded certificate failed!";
    }
    if (!CertManager::checkPemKeyInMemory(keyData, keySize, err, errText, logPrefix)) {
        return "In memory check of uploaded key failed!";
    }
    if (detail::matchKey(std::string(certData, certSize), std::string(keyData, keySize)) != detail::KeyMatch::Matches) {
        err = ERR_get_error();
        return "The uploaded private key does not belong to the uploaded certificate!";
    }
    const auto [chainData, chainSize] = upload.chain;
    if (upload.hasChain && !CertManager::checkPemChainInMemory(chainData, chainSize, err, errText, logPrefix)) {
        return "In memory check of uploaded chain failed!";
    }
    return nullptr;
}

}  // namespace

bool CertManager::checkPemCertInMemory(const char* data, std::uint64_t length, std::string& commonName,
                                       unsigned long& err, std::string& errText, const std::string& logPrefix) {
    ERR_clear_error();
    const BioPtr bio = detail::memoryBio(data, length);
    if (!bio) {
        err = ERR_get_error();
        errText = "BIO_new_mem_buf failed.";
        LOG4CPLUS_ERROR(logger(), logPrefix << "BIO_new_mem_buf failed.");
        return false;
    }
    // A trusted certificate is a certificate too.
    const X509Ptr certificate(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
        err = ERR_get_error();
        errText = "Invalid X.509 Certificate";
        return false;
    }
    if (const auto name = firstCommonName(certificate.get())) {
        commonName = *name;
    }
    return true;
}

bool CertManager::checkPemKeyInMemory(const char* data, std::uint64_t length, unsigned long& err, std::string& errText,
                                      const std::string& logPrefix) {
    ERR_clear_error();
    const auto [start, remaining] = withoutMark(data, length);
    const BioPtr bio = detail::memoryBio(start, remaining);
    if (!bio) {
        err = ERR_get_error();
        errText = "BIO_new_mem_buf failed.";
        LOG4CPLUS_ERROR(logger(), logPrefix << " BIO_new_mem_buf failed ");
        return false;
    }
    const EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, detail::noPassword, nullptr));
    if (!key) {
        err = ERR_get_error();
        errText = "No or invalid private key";
        return false;
    }
    return true;
}

bool CertManager::checkPemChainInMemory(const char* data, std::uint64_t length, unsigned long& err,
                                        std::string& errText, const std::string& logPrefix) {
    ERR_clear_error();
    const BioPtr bio = detail::memoryBio(data, length);
    if (!bio) {
        err = ERR_get_error();
        errText = "BIO_new_mem_buf failed.";
        LOG4CPLUS_ERROR(logger(), logPrefix << " BIO_new_mem_buf failed ");
        return false;
    }
    int count = 0;
    while (const X509Ptr certificate{PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)}) {
        ++count;
    }
    // The end of the text leaves an error that belongs to nobody.
    ERR_clear_error();
    return count > 0;
}

bool CertManager::checkPEMAndWritePEM(const char* cert, std::uint64_t certLength, const char* key,
                                      std::uint64_t keyLength, const char* chain, std::uint64_t chainLength,
                                      const std::string& certFile, const std::string& keyFile,
                                      const std::string& chainFile, std::string& commonName, unsigned long& err,
                                      std::string& errText, const std::string& logPrefix) {
    const auto chainText = withoutMark(chain, chainLength);
    // A chain of white space only (an empty form field) is no chain.
    const PemUpload upload{withoutMark(cert, certLength), withoutMark(key, keyLength),
                           !detail::isBlank(chainText.first, chainText.second), chainText};
    const auto fail = [&](const char* text) {
        LOG4CPLUS_ERROR(logger(), logPrefix << text);
        errText = text;
        return false;
    };
    if (const auto refusal = targetNamedTwice(certFile, keyFile, chainFile)) {
        err = EINVAL;
        return fail(refusal->c_str());
    }
    if (const char* const failure = failedPemCheck(upload, commonName, err, errText, logPrefix)) {
        return fail(failure);
    }
    const auto certificates = publicFileContent(upload.certificate, err);
    if (!certificates) {
        return fail(err == EFBIG ? kPemFileTexts[0].tooLarge : "In memory check of uploaded certificate failed!");
    }
    const auto chainCertificates = upload.hasChain ? publicFileContent(upload.chain, err) : std::nullopt;
    if (upload.hasChain && !chainCertificates) {
        return fail(err == EFBIG ? kPemFileTexts[2].tooLarge : "In memory check of uploaded chain failed!");
    }
    const auto [keyData, keySize] = upload.key;
    const std::string keyText(keyData, keySize);
    if (const auto refusal = CertManager::serveRefusal(*certificates, chainCertificates, keyText)) {
        err = refusal->code;
        return fail(("The server cannot serve the uploaded certificate set: " + refusal->reason + "!").c_str());
    }
    return writePemFiles(importFiles({certFile, keyFile, chainFile}, *certificates, keyText, chainCertificates), err,
                         errText, logPrefix);
}

bool CertManager::checkPFXAndWritePEM(const char* pfx, std::uint64_t pfxLength, const char* password,
                                      const std::string& certFile, const std::string& keyFile,
                                      const std::string& chainFile, std::string& commonName, unsigned long& err,
                                      std::string& errText, const std::string& logPrefix) {
    ERR_clear_error();
    if (const auto refusal = targetNamedTwice(certFile, keyFile, chainFile)) {
        err = EINVAL;
        errText = *refusal;
        return false;
    }
    if (!fitsStartUpChecks(withoutMark(pfx, pfxLength).second)) {
        err = EFBIG;
        errText = "The archive is larger than 2 MB!";
        return false;
    }
    const OsslProviderPtr legacy = loadLegacyProvider();
    const auto content = parseArchive(pfx, pfxLength, password, err, errText);
    if (!content) {
        return false;
    }
    if (!content->certificate || !content->key) {
        err = 1;
        errText = !content->certificate ? "Certificate could not be loaded." : "Private key could not be loaded.";
        return false;
    }
    const auto contents = archiveFiles(*content, err, errText);
    if (!contents || !archiveFilesFit(*contents, err, errText)) {
        return false;
    }
    if (const auto refusal = CertManager::serveRefusal(*(*contents)[0], (*contents)[2], *(*contents)[1])) {
        err = refusal->code;
        errText = "The server cannot serve the certificate set of the archive: " + refusal->reason + "!";
        LOG4CPLUS_ERROR(logger(), logPrefix << errText);
        return false;
    }
    const auto files = importFiles({certFile, keyFile, chainFile}, *(*contents)[0], *(*contents)[1], (*contents)[2]);
    if (const auto outcome = detail::replaceFiles(files, "import", logPrefix);
        outcome.failure != FileSetOutcome::Failure::None) {
        err = static_cast<unsigned long>(outcome.error);
        errText = archiveFailureText(outcome, files[outcome.index]);
        return false;
    }
    if (const auto name = firstCommonName(content->certificate.get())) {
        commonName = *name;
    }
    return true;
}

}  // namespace quenmark::certificate
