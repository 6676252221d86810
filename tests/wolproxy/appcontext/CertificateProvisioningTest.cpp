/*
 * Checks the certificate start-up step, checkAndInitCertificate, against a fresh temporary root.
 * Each test first arranges default files, overrides or a stored host name. It then runs the check
 * on the process-wide context and compares the captured log lines, the files left on disk and the
 * context's certificate, chain and error texts. The host name is kept under a registry-style key.
 * The helpers below write and read that key directly, so a test can set a name up front and then
 * verify what the context stored.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <string>

#include "common/openssl/CertManager.hpp"
#include "common/platform/Registry.hpp"
#include "common/platform/SystemInfo.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestCertificate.hpp"
#include "wolproxy/include/appcontext/AppContextOrvoWolProxy.hpp"

namespace quenmark::pelorvowebservices {
namespace {

using certificate::CertManager;
using log4cplus::ERROR_LOG_LEVEL;
using log4cplus::INFO_LOG_LEVEL;
using log4cplus::WARN_LOG_LEVEL;

// Shared by storeHostName and storedHostName. It must be the key the context reads, or the
// stored-name tests would see the computer-name fallback instead.
constexpr const char* kSettingsKey = "Software\\Quenmark\\OrvoWOLProxy\\";
constexpr const char* kHostNameValue = "selfsignedCertName";
// A path relative to the temporary root. file() and writeFile() put names under it, so the paths
// match the context's default files.
constexpr const char* kConfigFolder = "var/lib/Quenmark/OrvoWOLProxy/";
// 5 * 1024 * 1024 = 5242880 bytes. A chain of exactly this size is expected to load, and one byte
// more is expected to be left out with an error.
constexpr std::size_t kChainLimit = 5 * 1024 * 1024;

// A certificate and a key (contents or paths) and the ERROR line they cause.
struct FilesRow {
    // Printed with each failed expectation so the failing row can be told apart.
    const char* name;
    // PEM content in one test and an override path in the other. The key field is used the same
    // way, and an empty key there means no key override.
    std::string certificate;
    std::string key;
    // Looked up among ERROR lines with logs.count, which each row expects to find exactly once.
    std::string error;
};

// Every test works on the same singleton, so state left by one call, such as overrides, is seen by
// the next call.
AppContextOrvoWolProxy& context() { return AppContextOrvoWolProxy::instance(); }

// Falls back to an empty name when the platform gives none. The fallback tests then expect that
// same value.
std::string computerName() { return platform::computerName().value_or(""); }

// Creates the key if needed and writes the value directly. A fatal ASSERT here returns only from
// this helper, not from the calling test.
void storeHostName(const std::string& hostName) {
    platform::RegistryKey key;
    ASSERT_EQ(platform::regCreateKey(kSettingsKey, key), 0);
    ASSERT_EQ(platform::regSetStringValue(key, kHostNameValue, platform::REG_SZ, hostName), 0);
    platform::regCloseKey(key);
}

// The stored host name, or the error number of reading it.
std::string storedHostName() {
    platform::RegistryKey key;
    std::string hostName;
    // A missing key comes back as "error 2". The refused-certificate test relies on this to show
    // that nothing was stored.
    if (const int error = platform::regOpenKey(kSettingsKey, key); error != 0) {
        return "error " + std::to_string(error);
    }
    const int error = platform::regQueryStringValue(key, kHostNameValue, 2048, hostName);
    // The key is closed before either result is returned, so a failed query does not leave it
    // open.
    platform::regCloseKey(key);
    return error == 0 ? hostName : "error " + std::to_string(error);
}

// Reads only the subject common name, with every other out-parameter nullptr. A file that fails
// the check also fails the calling test through EXPECT_TRUE.
std::string commonNameOf(const std::string& certificateFile) {
    std::string commonName;
    EXPECT_TRUE(CertManager::checkCertificateFile(certificateFile, nullptr, nullptr, &commonName, nullptr, nullptr,
                                                  nullptr, ""));
    return commonName;
}

// A fresh machine root with the context's directories; the log capture is
// attached after the context set up its own logging.
class CertificateProvisioningTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Creates the context's directories under this test's new root before anything else
        // touches them.
        ASSERT_TRUE(context().initDirectories());
        logs.attach();
    }
    void TearDown() override { logs.detach(); }

    // Absolute path of a name inside the config folder of this test's root.
    std::string file(const std::string& name) const { return root.file(kConfigFolder + name); }
    void writeFile(const std::string& name, const std::string& content) const {
        root.writeFile(kConfigFolder + name, content);
    }
    // A usable certificate and key in the default files.
    void writeDefaultMaterial() const {
        // The key file comes first and the certificate file second.
        material.writePemFiles(file(AppContextOrvoWolProxy::kKeyFileName),
                               file(AppContextOrvoWolProxy::kCertificateFileName));
    }

    // Declared before the const path members. Their initializers call file(), so root must be
    // built first, and members are initialized in declaration order.
    test::TempRoot root;
    test::LogCapture logs;
    // One self-signed pair, used both as valid material and as the valid half of the mixed rows.
    const test::TestCertificate material = test::TestCertificate::selfSigned();
    // The default paths the context is expected to use when no override is set.
    const std::string certFile = file(AppContextOrvoWolProxy::kCertificateFileName);
    const std::string keyFile = file(AppContextOrvoWolProxy::kKeyFileName);
    const std::string chainFile = file(AppContextOrvoWolProxy::kChainFileName);
};

TEST_F(CertificateProvisioningTest, FirstStartCreatesCertificateForTheComputerName) {
    // A stale chain file is placed first. Creating a new certificate is expected to remove it, as
    // checked below.
    writeFile(AppContextOrvoWolProxy::kChainFileName, "chain of an older certificate\n");
    ASSERT_TRUE(context().checkAndInitCertificate("")) << logs.dump();

    const std::string host = computerName();
    // With no stored name, the lookup fails with code 2 and the computer name is used instead.
    EXPECT_EQ(logs.count(WARN_LOG_LEVEL,
                         "Error getting the Certificate Host Name from the registry, using NetBiosName instead! The "
                         "error code was '2'. Error was: No such file or directory"),
              1u)
        << logs.dump();
    EXPECT_EQ(
        logs.count(INFO_LOG_LEVEL, "No certificate found, creating new selfsigned certificate for '" + host + "' ..."),
        1u)
        << logs.dump();
    EXPECT_EQ(logs.count(INFO_LOG_LEVEL, "Certificate created successfully!"), 1u) << logs.dump();
    // An empty fragment matches any ERROR line, so this asserts there were none at all.
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, ""), 0u) << logs.dump();

    // The fallback name is written back to storage for later starts.
    EXPECT_EQ(storedHostName(), host);
    EXPECT_EQ(commonNameOf(certFile), host);
    // The file name is spelled out rather than taken from kCertificateFileName, so the actual
    // on-disk name is pinned too.
    EXPECT_EQ(context().getCertificateText(), *root.readFile(kConfigFolder + std::string("OrvoWOLProxyCert.pem")));
    EXPECT_TRUE(CertManager::checkKeyFile(keyFile, nullptr, ""));
    struct stat keyStatus {};
    ASSERT_EQ(::stat(keyFile.c_str(), &keyStatus), 0);
    // Only the owner may read or write the private key.
    EXPECT_EQ(keyStatus.st_mode & 0777, 0600u);
    EXPECT_FALSE(boost::filesystem::exists(chainFile));
    EXPECT_EQ(context().getChainText(), "");

    // A later start only checks what is there.
    const std::string certificate = *root.readFile(kConfigFolder + std::string("OrvoWOLProxyCert.pem"));
    // Cleared so the second run can be required to log nothing whatsoever.
    logs.clear();
    ASSERT_TRUE(context().checkAndInitCertificate("")) << logs.dump();
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
    // An existing valid pair is kept rather than regenerated.
    EXPECT_EQ(*root.readFile(kConfigFolder + std::string("OrvoWOLProxyCert.pem")), certificate);
}

TEST_F(CertificateProvisioningTest, StoredHostNameNamesTheNewCertificate) {
    storeHostName("wol.example.test");
    ASSERT_TRUE(context().checkAndInitCertificate("")) << logs.dump();
    EXPECT_EQ(logs.count(INFO_LOG_LEVEL,
                         "No certificate found, creating new selfsigned certificate for 'wol.example.test' ..."),
              1u)
        << logs.dump();
    // A stored name means no fallback, so no warning of any kind is logged.
    EXPECT_EQ(logs.count(WARN_LOG_LEVEL, ""), 0u) << logs.dump();
    EXPECT_EQ(commonNameOf(certFile), "wol.example.test");
    EXPECT_EQ(storedHostName(), "wol.example.test");
}

TEST_F(CertificateProvisioningTest, CreationFailureStopsTheStartWithItsReason) {
    storeHostName("wol.example.test");
    // A folder where the key belongs: the certificate cannot be written with its key.
    writeFile(std::string(AppContextOrvoWolProxy::kKeyFileName) + "/inside", "");
    EXPECT_FALSE(context().checkAndInitCertificate("")) << logs.dump();
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL,
                         "There was an error creating a certificate, stopping server. Error was: 'Is a directory'"),
              1u)
        << logs.dump();
    // The message kept by the context is worded differently from the logged line, but both carry
    // the system reason.
    EXPECT_EQ(context().getErrorMessage(), "There was an error creating a certificate! Error was: Is a directory");
    EXPECT_EQ(logs.count(INFO_LOG_LEVEL, "Certificate created successfully!"), 0u) << logs.dump();
    // No certificate is left behind without a usable key.
    EXPECT_FALSE(boost::filesystem::exists(certFile));
}

TEST_F(CertificateProvisioningTest, CertificateWithoutKeyIsRefusedAndNothingIsCreated) {
    writeFile(AppContextOrvoWolProxy::kCertificateFileName, material.certificatePem());
    // The certificate is present and the key is absent, so the check refuses instead of generating
    // anything.
    EXPECT_FALSE(context().checkAndInitCertificate(""));
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL,
                         "Certification file '" + certFile + "' exists, but keyFile '" + keyFile +
                             "' does not. Either add the corresponding keyFile, or delete the certification file, to "
                             "let OrvoWebServices generate a self-signed on startup if not provided by parameter."),
              1u)
        << logs.dump();
    // The check does not create a key to match an existing certificate.
    EXPECT_FALSE(boost::filesystem::exists(keyFile));
    // No host name was stored either, so the settings key still does not exist.
    EXPECT_EQ(storedHostName(), "error 2");
    EXPECT_EQ(*root.readFile(kConfigFolder + std::string("OrvoWOLProxyCert.pem")), material.certificatePem());
}

TEST_F(CertificateProvisioningTest, UnreadableCertificateOrKeyFails) {
    const FilesRow rows[] = {
        {"certificate not PEM", "not a certificate\n", material.keyPem(),
         "Check of the certificate file failed! File: " + certFile},
        {"key not PEM", material.certificatePem(), "not a key\n", "Check of the private key file failed!" + keyFile},
    };
    // Each row overwrites both default files, so nothing from the previous row remains.
    for (const auto& row : rows) {
        logs.clear();
        writeFile(AppContextOrvoWolProxy::kCertificateFileName, row.certificate);
        writeFile(AppContextOrvoWolProxy::kKeyFileName, row.key);
        EXPECT_FALSE(context().checkAndInitCertificate("")) << row.name;
        EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, row.error), 1u) << row.name << "\n" << logs.dump();
    }
}

TEST_F(CertificateProvisioningTest, ChainFileIsLoadedUpToFiveMegabytes) {
    writeDefaultMaterial();
    // Exactly kChainLimit bytes: the limit itself still counts as loadable.
    const std::string largest(kChainLimit, 'c');
    writeFile(AppContextOrvoWolProxy::kChainFileName, largest);
    ASSERT_TRUE(context().checkAndInitCertificate("")) << logs.dump();
    EXPECT_EQ(context().getChainText(), largest);
    // Loading the largest allowed chain logs nothing.
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

TEST_F(CertificateProvisioningTest, OversizedChainFileIsLeftOut) {
    writeDefaultMaterial();
    // kChainLimit + 1 bytes, one past the limit, so the chain is rejected with the error below.
    writeFile(AppContextOrvoWolProxy::kChainFileName, std::string(kChainLimit + 1, 'c'));
    ASSERT_TRUE(context().checkAndInitCertificate("")) << logs.dump();
    EXPECT_EQ(context().getChainText(), "");
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL,
                         "Certificate chain file is larger than 5 MB, does not seem to be a chainFile. Not loading "
                         "certificate chain file '" +
                             chainFile + "'"),
              1u)
        << logs.dump();
}

// A folder or a FIFO at the chain path is a chain that cannot be opened: left
// out without a message (a FIFO used to block the start).
TEST_F(CertificateProvisioningTest, ChainThatIsNoRegularFileIsLeftOut) {
    writeDefaultMaterial();
    // A directory at the chain path, while the certificate and key are valid.
    ASSERT_TRUE(boost::filesystem::create_directory(chainFile));
    ASSERT_TRUE(context().checkAndInitCertificate("")) << logs.dump();
    EXPECT_EQ(context().getChainText(), "");

    // The folder must be removed before mkfifo can take the same path.
    boost::filesystem::remove(chainFile);
    ASSERT_EQ(::mkfifo(chainFile.c_str(), 0600), 0);
    // A FIFO with no writer is also left out, and the start still succeeds.
    ASSERT_TRUE(context().checkAndInitCertificate("")) << logs.dump();
    EXPECT_EQ(context().getChainText(), "");
    // The log was not cleared between the two runs, so this covers both of them.
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

TEST_F(CertificateProvisioningTest, OverridesMustNameExistingCertificateAndKey) {
    root.writeFile("override/cert.pem", material.certificatePem());
    root.writeFile("override/key.pem", material.keyPem());
    root.writeFile("override/chain.pem", "override chain\n");
    const FilesRow rows[] = {
        {"missing certificate", root.file("override/none.pem"), root.file("override/key.pem"),
         "Certificate set by parameter, but file does not exit! File: " + root.file("override/none.pem")},
        {"no key override", root.file("override/cert.pem"), "",
         "Certificate set by parameter, but missing private key file!"},
        {"missing key", root.file("override/cert.pem"), root.file("override/none.pem"),
         "Private key set by parameter, but file does not exit! File: " + root.file("override/none.pem")},
    };
    for (const auto& row : rows) {
        logs.clear();
        // Both overrides are set for every row, and they stay set after the loop.
        context().setCertificateFile(row.certificate);
        context().setKeyFile(row.key);
        EXPECT_FALSE(context().checkAndInitCertificate("")) << row.name;
        EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, row.error), 1u) << row.name << "\n" << logs.dump();
    }
    // Usable overrides are used as they are; the default files stay untouched.
    logs.clear();
    // The certificate override from the last row is already the usable one, so only the key and
    // chain are set here.
    context().setKeyFile(root.file("override/key.pem"));
    context().setChainFile(root.file("override/chain.pem"));
    ASSERT_TRUE(context().checkAndInitCertificate("")) << logs.dump();
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
    EXPECT_EQ(context().getChainText(), "override chain\n");
    // find rather than equality: the text must contain the override's PEM, possibly with more
    // around it.
    EXPECT_NE(context().getCertificateText().find(material.certificatePem()), std::string::npos);
    // A usable override means no default certificate file is created.
    EXPECT_FALSE(boost::filesystem::exists(certFile));
}

TEST_F(CertificateProvisioningTest, HostNameSettingFallsBackToTheComputerName) {
    const std::string host = computerName();
    // Nothing has been stored yet, so the name falls back and logs code 2.
    EXPECT_EQ(context().getSetting_CertHostName(), host);
    EXPECT_EQ(logs.count(WARN_LOG_LEVEL, "The error code was '2'. Error was: No such file or directory"), 1u)
        << logs.dump();

    struct Row {
        const char* name;
        std::string stored;
        std::string expected;
        std::string warning;  // "" = none
    };
    // 1100 characters are more than the lookup reads. The code 34 warning shows the read failing,
    // and the computer name is returned rather than a shortened value.
    const Row rows[] = {
        {"stored name", "wol.example.test", "wol.example.test", ""},
        {"empty value", "", host, "Set Hostname in registry is empty! Using NetBiosName instead!"},
        {"value too long for its buffer", std::string(1100, 'h'), host,
         "The error code was '34'. Error was: Numerical result out of range"},
    };
    for (const auto& row : rows) {
        logs.clear();
        storeHostName(row.stored);
        EXPECT_EQ(context().getSetting_CertHostName(), row.expected) << row.name;
        // Exactly one event of any level when a warning is expected, and none otherwise.
        EXPECT_EQ(logs.events().size(), row.warning.empty() ? 0u : 1u) << row.name << "\n" << logs.dump();
        if (!row.warning.empty()) {
            EXPECT_EQ(logs.count(WARN_LOG_LEVEL, row.warning), 1u) << row.name << "\n" << logs.dump();
        }
    }
}

TEST_F(CertificateProvisioningTest, SavingTheHostNameCreatesTheKeyAndReportsFailures) {
    // Saved through the context, then read back independently by the helper.
    context().saveSetting_CertHostName("saved.example.test");
    EXPECT_EQ(storedHostName(), "saved.example.test");
    EXPECT_EQ(context().getSetting_CertHostName(), "saved.example.test");
    EXPECT_TRUE(logs.events().empty()) << logs.dump();

    // A file where the registry's folder belongs.
    const test::TempRoot blocked;
    blocked.writeFile("var/lib/quenmark", "not a folder");
    context().saveSetting_CertHostName("lost.example.test");
    // Only the start of the message is fixed, because the code and reason that follow depend on
    // the system.
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL,
                         "There was an error writing the Certificate Host Name to the registry! The error code was '"),
              1u)
        << logs.dump();
}

}  // namespace
}  // namespace quenmark::pelorvowebservices
