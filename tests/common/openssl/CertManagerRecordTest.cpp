/*
 * Tests how CertManager turns a certificate file or X509 object into a Certificate record, and how
 * it converts ASN.1 time texts to seconds. Files live under a TempRoot. Certificates come from
 * CertManager::createSelfSign, from TestCertificate, or from certificateWith, which signs an
 * EC-key certificate with chosen fields. Expected dates come from the openssl command line through
 * oracleDate, so the record's colon-separated form is checked against an independent reader.
 * Failed loads are checked with expectOnlyError, which requires every data field to stay zero or
 * empty.
 */
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdint>
#include <string>

#include "common/openssl/CertManager.hpp"
#include "tests/common/openssl/SampleCertificates.hpp"
#include "tests/support/Command.hpp"
#include "tests/support/OpenSslText.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestCertificate.hpp"

namespace {

using quenmark::certificate::Certificate;
using quenmark::certificate::CertManager;
using quenmark::certificate::EvpPkeyPtr;
using quenmark::certificate::X509Ptr;
using quenmark::test::readCertificate;
using quenmark::test::readPrivateKey;
using quenmark::test::runCommand;
using quenmark::test::TempRoot;
using quenmark::test::TestCertificate;
using quenmark::test::unsignedCertificate;

// Put in front of a PEM text in the last check, to show that a leading byte-order mark does not
// stop the load.
constexpr const char* kBom = "\xEF\xBB\xBF";

// A record that carries only an error.
void expectOnlyError(const Certificate& record, std::int32_t code, const std::string& text, const char* row) {
    // Each expectation is tagged with the row name, so a failing table row can be told apart from
    // the others.
    EXPECT_EQ(record.getErrorCode(), code) << row;
    EXPECT_EQ(record.getError(), text) << row;
    // Version and serial must read 0 and every text field must be empty, so a failed load leaves
    // no partial data.
    EXPECT_EQ(record.getVersion(), 0) << row;
    EXPECT_EQ(record.getSerial(), 0) << row;
    EXPECT_EQ(record.getName(), "") << row;
    EXPECT_EQ(record.getCertAlgorithm(), "") << row;
    EXPECT_EQ(record.getBeginDate(), "") << row;
    EXPECT_EQ(record.getExpireDate(), "") << row;
}

// openssl's ISO 8601 date ("notBefore=2024-03-15 08:30:00Z") in the record's form.
std::string oracleDate(const std::string& file, const std::string& which) {
    // runCommand captures openssl's output, e.g. "notBefore=2024-03-15 08:30:00Z"; which is
    // "startdate" or "enddate" and picks the option.
    std::string text = runCommand("openssl x509 -noout -dateopt iso_8601 -" + which + " -in " + file);
    // Keeps what follows '=', giving "2024-03-15 08:30:00Z".
    text = text.substr(text.find('=') + 1);
    // Cuts at 'Z', giving "2024-03-15 08:30:00"; any trailing newline goes with it.
    text = text.substr(0, text.find('Z'));
    // Dashes and then the space become colons, giving "2024:03:15:08:30:00", the record's form.
    boost::algorithm::replace_all(text, "-", ":");
    boost::algorithm::replace_all(text, " ", ":");
    return text;
}

TEST(CertManagerRecordTest, SelfSignedFileMatchesWhatOpensslReads) {
    const TempRoot root;
    const std::string certFile = root.file("cert.pem");
    unsigned long err = 0;
    std::string errText;
    // createSelfSign reports failure through err and errText, and errText is printed if the assert
    // fails; only the certificate file is read afterwards.
    ASSERT_TRUE(CertManager::createSelfSign("server01", certFile, root.file("key.pem"), "", false, err, errText, ""))
        << errText;

    const Certificate record = CertManager::loadCertificate(certFile);
    EXPECT_EQ(record.getErrorCode(), 0);
    EXPECT_EQ(record.getError(), "");
    // 2 is the zero-based version value of an X.509 v3 certificate.
    EXPECT_EQ(record.getVersion(), 2);
    // 16 random bytes do not fit 32 bits.
    EXPECT_EQ(record.getSerial(), -1);
    EXPECT_EQ(record.getName(), "server01");
    EXPECT_EQ(record.getCertAlgorithm(), "sha256WithRSAEncryption");
    EXPECT_EQ(record.getBeginDate(), oracleDate(certFile, "startdate"));
    EXPECT_EQ(record.getExpireDate(), oracleDate(certFile, "enddate"));
}

// A certificate with the given version, serial, common name and validity texts, signed with an EC key.
X509Ptr certificateWith(long version, std::int64_t serial, const std::string& commonName,
                        const std::string& notBefore = "240315083000Z", const std::string& notAfter = "491231235959Z") {
    // Each call makes a fresh P-256 key, so the record's algorithm here is ecdsa-with-SHA256.
    const EvpPkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr certificate = unsignedCertificate(key.get(), commonName);
    // version is the raw zero-based value: 0 stands for v1 and 2 for v3.
    X509_set_version(certificate.get(), version);
    ASN1_INTEGER_set_int64(X509_get_serialNumber(certificate.get()), serial);
    // Set as raw UTCTime text, so that short and odd texts reach the reader unchanged.
    ASN1_STRING_set(X509_getm_notBefore(certificate.get()), notBefore.data(), static_cast<int>(notBefore.size()));
    ASN1_STRING_set(X509_getm_notAfter(certificate.get()), notAfter.data(), static_cast<int>(notAfter.size()));
    // Signing comes after all fields are set, so the signature covers them; its return value is
    // not checked.
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    return certificate;
}

TEST(CertManagerRecordTest, SerialsOutside32BitsGiveMinusOne) {
    struct Row {
        const char* name;
        std::int64_t serial;
        std::int32_t expected;
    };
    // The rows bracket both ends of the signed 32-bit range: 2147483647 and -2147483648 pass
    // through, and one step beyond either end gives -1.
    const Row rows[] = {
        {"zero", 0, 0},
        {"one", 1, 1},
        {"largest 32-bit", 2147483647, 2147483647},
        {"one above", 2147483648LL, -1},
        {"above 32 bits", 0x1234567890LL, -1},
        {"smallest 32-bit", -2147483648LL, -2147483647 - 1},
        {"one below", -2147483649LL, -1},
    };
    for (const auto& row : rows) {
        const X509Ptr certificate = certificateWith(2, row.serial, "server01");
        EXPECT_EQ(CertManager::loadCertificate(certificate.get()).getSerial(), row.expected) << row.name;
    }
    // A serial of 16 bytes does not fit 64 bits either.
    const auto pem = TestCertificate::selfSigned().certificatePem();
    // The PEM is parsed into an X509 object by readCertificate, so this checks the object path
    // rather than the file path.
    EXPECT_EQ(CertManager::loadCertificate(readCertificate(pem).get()).getSerial(), -1);
}

TEST(CertManagerRecordTest, FieldsOfACertificateObject) {
    // Version 0 (v1), an empty common name and a notBefore of "991231235959Z", whose two-digit
    // year 99 is read as 1999.
    const X509Ptr version1 = certificateWith(0, 42, "", "991231235959Z");
    // The four-digit-year form, which dates from 2050 on take, is read with its own year.
    ASN1_TIME* const generalized = ASN1_TIME_new();
    // The asserts make sure OpenSSL stored the text as GeneralizedTime rather than UTCTime before
    // it becomes notAfter.
    ASSERT_EQ(ASN1_TIME_set_string(generalized, "20500101000000Z"), 1);
    ASSERT_EQ(ASN1_STRING_type(generalized), V_ASN1_GENERALIZEDTIME);
    X509_set1_notAfter(version1.get(), generalized);
    // X509_set1_notAfter keeps its own copy, so the local time object is freed here.
    ASN1_TIME_free(generalized);
    const Certificate record = CertManager::loadCertificate(version1.get());
    EXPECT_EQ(record.getVersion(), 0);
    EXPECT_EQ(record.getSerial(), 42);
    EXPECT_EQ(record.getName(), "");
    EXPECT_EQ(record.getCertAlgorithm(), "ecdsa-with-SHA256");
    EXPECT_EQ(record.getBeginDate(), "1999:12:31:23:59:59");
    EXPECT_EQ(record.getExpireDate(), "2050:01:01:00:00:00");
    EXPECT_EQ(record.getErrorCode(), 0);

    // A validity text of 9 characters cannot be read.
    const X509Ptr shortTime = certificateWith(2, 1, "server01", "240315083", "240315083000Z");
    const Certificate shortRecord = CertManager::loadCertificate(shortTime.get());
    EXPECT_EQ(shortRecord.getBeginDate(), "");
    EXPECT_EQ(shortRecord.getExpireDate(), "2024:03:15:08:30:00");
    EXPECT_EQ(shortRecord.getName(), "server01");
}

TEST(CertManagerRecordTest, UtcTimeTextsToSeconds) {
    struct Row {
        const char* text;
        int type;
        std::int64_t seconds;
    };
    // Seconds are Unix time: "700101000000Z" is the epoch, 0, and "991231235959Z" is 946684799,
    // one second before 2000. A 10-character UTCTime without seconds is accepted, but a
    // 10-character GeneralizedTime gives -1.
    const Row rows[] = {
        {"240315083000Z", V_ASN1_UTCTIME, 1710491400},
        {"991231235959Z", V_ASN1_UTCTIME, 946684799},
        {"491231235959Z", V_ASN1_UTCTIME, 2524607999},
        {"700101000000Z", V_ASN1_UTCTIME, 0},
        {"2403150830", V_ASN1_UTCTIME, 1710491400},         // no seconds
        {"24031508301", V_ASN1_UTCTIME, 1710491400},        // one seconds digit is ignored
        {"240315083000+0100", V_ASN1_UTCTIME, 1710491400},  // anything after the seconds is ignored
        {"240315083", V_ASN1_UTCTIME, -1},
        {"", V_ASN1_UTCTIME, -1},
        {"240230000000Z", V_ASN1_UTCTIME, 1709251200},  // February 30th normalises to March 1st
        {"20500101000000Z", V_ASN1_GENERALIZEDTIME, 2524608000},
        {"19991231235959Z", V_ASN1_GENERALIZEDTIME, 946684799},
        {"2050010100", V_ASN1_GENERALIZEDTIME, -1},
    };
    for (const auto& row : rows) {
        ASN1_TIME* const time = ASN1_STRING_type_new(row.type);
        // A length of -1 makes ASN1_STRING_set take the text up to its terminating zero.
        ASN1_STRING_set(time, row.text, -1);
        // -1 is the result for any text the converter cannot read.
        EXPECT_EQ(CertManager::asn1UtcTimeToTime(time), row.seconds) << row.text;
        ASN1_STRING_free(time);
    }
}

TEST(CertManagerRecordTest, UnreadableFilesGiveOnlyAnError) {
    const TempRoot root;
    const std::string pem = TestCertificate::selfSigned().certificatePem();
    std::string tooLarge = pem;
    // Padding the PEM with 'x' to one byte over kMaxFileBytes means the size check rejects the
    // file before any parsing.
    tooLarge.resize(CertManager::kMaxFileBytes + 1, 'x');
    // A directory with a PEM-like name, so opening it fails with EISDIR.
    boost::filesystem::create_directory(root.file("folder.pem"));
    struct Row {
        const char* name;
        std::string file;
        std::int32_t code;
        std::string text;
    };
    // Open failures carry the errno and the path, length failures carry code 1, and parse failures
    // carry PEM_R_NO_START_LINE.
    const Row rows[] = {
        {"missing", root.file("missing.pem"), ENOENT, "Could not open file " + root.file("missing.pem")},
        {"folder", root.file("folder.pem"), EISDIR, "Could not open file " + root.file("folder.pem")},
        {"empty", root.writeFile("empty.pem", ""), 1, "Improper File Length: Zero"},
        {"over 2 MiB", root.writeFile("large.pem", tooLarge), 1, "Improper File Length: larger than 2 MB"},
        {"text before the block's first line", root.writeFile("before.pem", "xyz" + pem), PEM_R_NO_START_LINE,
         "Invalid X.509 Certificate"},
        {"no certificate", root.writeFile("text.pem", "hello\n"), PEM_R_NO_START_LINE, "Invalid X.509 Certificate"},
    };
    for (const auto& row : rows) {
        expectOnlyError(CertManager::loadCertificate(row.file), row.code, row.text, row.name);
    }
    // Exactly 2 MiB is still read.
    std::string largest = pem;
    // The 'x' padding after the END line is ignored, and the name "localhost" shows the
    // certificate itself was parsed.
    largest.resize(CertManager::kMaxFileBytes, 'x');
    EXPECT_EQ(CertManager::loadCertificate(root.writeFile("largest.pem", largest)).getName(), "localhost");
    // OpenSSL's PEM reader itself passes over a byte-order mark.
    EXPECT_EQ(CertManager::loadCertificate(root.writeFile("bom.pem", kBom + pem)).getName(), "localhost");
}

}  // namespace
