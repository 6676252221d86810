#include <log4cplus/loggingmacros.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "common/openssl/CertManager.hpp"
#include "common/openssl/CertManagerHelpers.hpp"
#include "common/platform/FileContent.hpp"

// Import of a server certificate, its key and chain from PEM text or a PKCS#12 archive.
namespace quenmark::certificate {

using detail::logger;

namespace {

// One file of an import: where it goes, what it holds and its mode.
struct FileToWrite {
    std::string path;
    std::string content;
    mode_t mode;
};

// Certificate, key and, when there is one, chain: paths and contents in that order.
std::vector<FileToWrite> importFiles(const std::array<std::string, 3>& paths, const std::vector<std::string>& contents,
                                     bool withChain) {
    std::vector<FileToWrite> files = {{paths[0], contents[0], detail::kCertificateMode},
                                      {paths[1], contents[1], detail::kPrivateKeyMode}};
    if (withChain) {
        files.push_back({paths[2], contents[2], detail::kCertificateMode});
    }
    return files;
}

// What stood where a file of an import goes, read before anything is replaced.
struct Previous {
    // The file the import replaces: the path itself or the end of its links.
    std::string target;
    // Nothing when no file stood there.
    std::optional<std::string> content;
    mode_t mode = detail::kCertificateMode;
    // Why what stands there cannot be read; the import then replaces nothing.
    int error = 0;
};

Previous previousOf(const std::string& path) {
    Previous previous;
    if ((previous.error = platform::resolveLinks(path, previous.target)) != 0) {
        return previous;
    }
    // Only a regular file is read: a FIFO would wait for a writer for ever.
    const int regular = platform::checkRegularFile(previous.target);
    if (regular == ENOENT || regular == ENOTDIR) {
        return previous;
    }
    std::string content;
    struct stat status {};
    previous.error = regular != 0 ? regular : platform::readFileContent(previous.target, content);
    if (previous.error == 0 && ::stat(previous.target.c_str(), &status) != 0) {
        previous.error = errno;
    }
    if (previous.error == 0) {
        previous.content = std::move(content);
        previous.mode = status.st_mode & 07777;
    }
    return previous;
}

// Puts back what the first count files replaced, the last first: the old
// content in the same file (a link stays a link), or no file where none stood.
// Each step that fails is logged; the returned text says which and why.
std::string putBack(const std::vector<Previous>& previous, std::size_t count, const std::string& logPrefix) {
    std::string failures;
    for (std::size_t i = count; i-- > 0;) {
        const Previous& old = previous[i];
        int error = 0;
        if (old.content) {
            error = platform::replaceFileContent(old.target, *old.content, old.mode);
        } else if (::unlink(old.target.c_str()) != 0 && errno != ENOENT) {
            error = errno;
        }
        if (error != 0) {
            const std::string reason = detail::errnoText(error);
            LOG4CPLUS_ERROR(
                logger(), logPrefix << "Could not put back '" << old.target << "' after the failed import: " << reason);
            failures += "; could not put back '" + old.target + "': " + reason;
        }
    }
    return failures;
}

// Why an import replaced nothing, or tried to put everything back.
struct ImportFailure {
    // What stood at the file could not be read, so nothing was replaced.
    bool reading;
    std::size_t index;
    int error;
    // The steps of putting back that failed, with their reasons; empty when none did.
    std::string notPutBack;
};

// Reads what stands at every target, then replaces the files one after the
// other; when one fails, the files replaced before it are put back, so that
// the set stays as it was.
std::optional<ImportFailure> replaceTogether(const std::vector<FileToWrite>& files, const std::string& logPrefix) {
    std::vector<Previous> previous;
    for (std::size_t i = 0; i < files.size(); ++i) {
        previous.push_back(previousOf(files[i].path));
        if (previous.back().error != 0) {
            return ImportFailure{true, i, previous.back().error, ""};
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (const int error = platform::replaceFileContent(previous[i].target, files[i].content, files[i].mode);
            error != 0) {
            return ImportFailure{false, i, error, putBack(previous, i, logPrefix)};
        }
    }
    return std::nullopt;
}

// The first "CN" of the subject, up to a zero byte; nothing without one.
std::optional<std::string> firstCommonName(X509* certificate) {
    const ASN1_STRING* const data = detail::commonNameData(certificate);
    if (data == nullptr) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
    return std::string(bytes, std::find(bytes, bytes + ASN1_STRING_length(data), '\0'));
}

// The bytes without a leading byte-order mark.
std::pair<const char*, std::size_t> withoutMark(const char* data, std::uint64_t length) {
    const char* start = nullptr;
    std::size_t remaining = 0;
    CertManager::skipUtf8Bom(data, static_cast<std::size_t>(length), &start, &remaining);
    return {start, remaining};
}

// True when key is the private key of the certificate (both checked already);
// otherwise false with err set, since a server could not start with the pair.
bool keyBelongsToCertificate(const char* cert, std::size_t certLength, const char* key, std::size_t keyLength,
                             unsigned long& err) {
    ERR_clear_error();
    const BioPtr certificateBio = detail::memoryBio(cert, certLength);
    const BioPtr keyBio = detail::memoryBio(key, keyLength);
    const X509Ptr certificate(certificateBio ? PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr)
                                             : nullptr);
    const EvpPkeyPtr privateKey(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, detail::noPassword, nullptr)
                                       : nullptr);
    if (certificate && privateKey && X509_check_private_key(certificate.get(), privateKey.get()) == 1) {
        return true;
    }
    err = ERR_get_error();
    return false;
}

// The texts of one PEM upload file that could not be written.
struct PemFileTexts {
    const char* readLog;
    const char* readText;
    const char* openLog;
    const char* openText;
    const char* writeText;
};

constexpr PemFileTexts kPemFileTexts[] = {
    {"Cannot read the existing certificate file to be replaced: ",
     "cannot read the existing certificate file to be replaced: ", "Cannot open certificate file for writing: ",
     "cannot open certificate file for writing: ", "write failed of cert file "},
    {"Cannot read the existing private key file to be replaced: ",
     "cannot read the existing private key file to be replaced: ", "Cannot open private key file for writing: ",
     "cannot open private key file for writing: ", "write failed of key file "},
    {"Cannot read the existing chain file to be replaced: ", "cannot read the existing chain file to be replaced: ",
     "Cannot open chain file for writing: ", "cannot open chain file for writing: ", "write failed of chain file "},
};

// Writes the checked PEM upload; false after logging, with err and errText set.
bool writePemFiles(const std::vector<FileToWrite>& files, unsigned long& err, std::string& errText,
                   const std::string& logPrefix) {
    const auto failure = replaceTogether(files, logPrefix);
    if (!failure) {
        return true;
    }
    const PemFileTexts& texts = kPemFileTexts[failure->index];
    const std::string& path = files[failure->index].path;
    const bool opening = detail::isCreationError(failure->error);
    const char* const log = failure->reading ? texts.readLog : opening ? texts.openLog : texts.writeText;
    const char* const text = failure->reading ? texts.readText : opening ? texts.openText : texts.writeText;
    LOG4CPLUS_ERROR(logger(), logPrefix << log << path);
    errText = text + path + failure->notPutBack;
    err = static_cast<unsigned long>(failure->error);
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

// The three files of an archive; nothing with err and errText set.
std::optional<std::vector<std::string>> archiveFiles(const ArchiveContent& content, unsigned long& err,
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
    std::string chain;
    for (int i = 0; i < sk_X509_num(content.authorities.get()); ++i) {
        const auto block = detail::certificatePem(sk_X509_value(content.authorities.get(), i));
        if (!block) {
            return fail("PEM_write_X509 failed while writing the chain file!");
        }
        chain += *block;
    }
    return std::vector<std::string>{*text + *pem, *key, chain};
}

// The text of an archive's file that could not be read or written.
std::string archiveFailureText(const ImportFailure& failure, const std::string& path) {
    const char* const kinds[] = {"certificate", "private key", "chain"};
    const std::string kind = kinds[failure.index];
    if (failure.reading) {
        return "Could not read the existing " + kind + " file '" + path + "' to be replaced !";
    }
    return "Could not open " + kind + " file '" + path + "' for writing !" + failure.notPutBack;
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
    const X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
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
    while (const X509Ptr certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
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
    const auto [certData, certSize] = withoutMark(cert, certLength);
    const auto [keyData, keySize] = withoutMark(key, keyLength);
    const bool hasChain = chainLength != 0;
    const auto [chainData, chainSize] = withoutMark(chain, chainLength);
    const auto fail = [&](const char* text) {
        LOG4CPLUS_ERROR(logger(), logPrefix << text);
        errText = text;
        return false;
    };
    if (!checkPemCertInMemory(certData, certSize, commonName, err, errText, logPrefix)) {
        return fail("In memory check of uploaded certificate failed!");
    }
    if (!checkPemKeyInMemory(keyData, keySize, err, errText, logPrefix)) {
        return fail("In memory check of uploaded key failed!");
    }
    if (!keyBelongsToCertificate(certData, certSize, keyData, keySize, err)) {
        return fail("The uploaded private key does not belong to the uploaded certificate!");
    }
    if (hasChain && !checkPemChainInMemory(chainData, chainSize, err, errText, logPrefix)) {
        return fail("In memory check of uploaded chain failed!");
    }
    const auto files = importFiles({certFile, keyFile, chainFile},
                                   {std::string(certData, certSize), std::string(keyData, keySize),
                                    hasChain ? std::string(chainData, chainSize) : std::string()},
                                   hasChain);
    if (!writePemFiles(files, err, errText, logPrefix)) {
        return false;
    }
    if (!hasChain) {
        detail::removeIfPresent(chainFile, logPrefix);
    }
    return true;
}

bool CertManager::checkPFXAndWritePEM(const char* pfx, std::uint64_t pfxLength, const char* password,
                                      const std::string& certFile, const std::string& keyFile,
                                      const std::string& chainFile, std::string& commonName, unsigned long& err,
                                      std::string& errText, const std::string& logPrefix) {
    ERR_clear_error();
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
    if (!contents) {
        return false;
    }
    const bool hasChain = sk_X509_num(content->authorities.get()) > 0;
    const auto files = importFiles({certFile, keyFile, chainFile}, *contents, hasChain);
    if (const auto failure = replaceTogether(files, logPrefix)) {
        err = static_cast<unsigned long>(failure->error);
        errText = archiveFailureText(*failure, files[failure->index].path);
        return false;
    }
    if (const auto name = firstCommonName(content->certificate.get())) {
        commonName = *name;
    }
    if (!hasChain) {
        detail::removeIfPresent(chainFile, logPrefix);
    }
    return true;
}

}  // namespace quenmark::certificate
