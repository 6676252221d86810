#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/openssl/CertManager.hpp"
#include "common/utils/StringUtils.hpp"
#include "tests/support/Command.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/OpenSslText.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestCertificate.hpp"

namespace {

using log4cplus::ERROR_LOG_LEVEL;
using quenmark::certificate::BignumPtr;
using quenmark::certificate::BioPtr;
using quenmark::certificate::CertManager;
using quenmark::certificate::EvpPkeyPtr;
using quenmark::certificate::GeneralNamesPtr;
using quenmark::certificate::X509ExtensionStackPtr;
using quenmark::certificate::X509ReqPtr;
using quenmark::test::LogCaptureFixture;
using quenmark::test::readPrivateKey;
using quenmark::test::runCommand;
using quenmark::test::TempRoot;
using quenmark::test::TestCertificate;
using quenmark::utils::base64UrlDecode;
using quenmark::utils::bytesToHexString;
using quenmark::utils::hexToString;

constexpr const char* kPrefix = "[cid:9]  ";

TEST(CertManagerDigestTest, Sha256InBase64UrlWithoutPadding) {
    struct Row {
        std::string data;
        const char* digest;
    };
    const Row rows[] = {
        {"abc", "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"},
        {"", "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CertManager::sha256USBase64(row.data, kPrefix), row.digest) << row.data;
    }
    // White space of the "C" locale goes; other bytes, such as a no-break space, stay.
    const std::string spaced = " {\"a\" :\t1,\n\"b\":\v2}\f\r\n";
    EXPECT_EQ(CertManager::sha256USBase64Compact(spaced), CertManager::sha256USBase64("{\"a\":1,\"b\":2}", ""));
    EXPECT_EQ(CertManager::sha256USBase64Compact("a\xC2\xA0"
                                                 "b"),
              CertManager::sha256USBase64("a\xC2\xA0"
                                          "b",
                                          ""));
}

TEST(CertManagerDigestTest, HmacSha256GivesTheRawMac) {
    struct Row {
        const char* name;
        std::string key;
        std::string data;
        const char* mac;
    };
    const Row rows[] = {
        {"RFC 4231 case 1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 case 2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC 4231 case 6, key longer than a block", std::string(131, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"empty key and data", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        {"MAC with a zero byte", "key", "18", "59a93500c25b1fb29bede07e1814c904bd20ad4d293b17c741404bc97f8295c6"},
    };
    for (const auto& row : rows) {
        const std::string mac = CertManager::hmacSha256(row.key, row.data);
        EXPECT_EQ(mac, hexToString(row.mac)) << row.name;
    }
}

TEST(CertManagerDigestTest, BignumsAsBigEndianBase64Url) {
    struct Row {
        const char* hex;
        const char* text;
    };
    const Row rows[] = {{"10001", "AQAB"}, {"0", ""}, {"FF", "_w"}, {"100", "AQA"}, {"FBFF", "-_8"}};
    for (const auto& row : rows) {
        BIGNUM* raw = nullptr;
        ASSERT_NE(BN_hex2bn(&raw, row.hex), 0);
        const BignumPtr number(raw);
        EXPECT_EQ(CertManager::bignumToBase64Url(number.get()), row.text) << row.hex;
    }
}

TEST(CertManagerDigestTest, BioReadersTakeEverythingLeft) {
    std::string data(3000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7);
    }
    const BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    EXPECT_EQ(CertManager::bioToString(bio.get()), data);
    EXPECT_TRUE(CertManager::bioToVector(bio.get()).empty());
    const BioPtr again(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    const auto bytes = CertManager::bioToVector(again.get());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data);
}

// One RSA-4096 and one EC P-256 request, made once for the suite.
class CertManagerRequestTest : public LogCaptureFixture {
protected:
    struct Request {
        std::string csr;
        std::string key;
    };

    static void SetUpTestSuite() {
        rsa = new Request;
        ec = new Request;
        ASSERT_TRUE(CertManager::makeCertificateSigningRequest(names, rsa->csr, rsa->key, false, ""));
        ASSERT_TRUE(CertManager::makeCertificateSigningRequest(names, ec->csr, ec->key, true, ""));
    }
    static void TearDownTestSuite() {
        delete rsa;
        delete ec;
    }

    // openssl's view of the request: its text, its key and its key identifier.
    std::string text(const Request& request) const {
        return runCommand("openssl req -inform DER -noout -verify -text -in " + derFile(request));
    }
    std::string derFile(const Request& request) const {
        return root.writeFile("request.der", base64UrlDecode(request.csr));
    }

    static inline const std::vector<std::string> names = {"a.example", "b.example"};
    static inline Request* rsa = nullptr;
    static inline Request* ec = nullptr;
    TempRoot root;
};

TEST_F(CertManagerRequestTest, RequestsCarryNamesUsagesAndASelfSignature) {
    struct Row {
        const char* name;
        const Request* request;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"RSA",
         rsa,
         {"Public-Key: (4096 bit)", "Signature Algorithm: sha256WithRSAEncryption",
          "X509v3 Key Usage: \n                    Digital Signature, Key Encipherment\n"}},
        {"EC",
         ec,
         {"Public-Key: (256 bit)", "NIST CURVE: P-256", "Signature Algorithm: ecdsa-with-SHA256",
          "X509v3 Key Usage: \n                    Digital Signature\n"}},
    };
    for (const auto& row : rows) {
        const std::string printed = text(*row.request);
        std::vector<std::string> expected = row.expected;
        expected.insert(expected.end(),
                        {"Certificate request self-signature verify OK", "Subject: CN = a.example\n",
                         "X509v3 Subject Alternative Name: \n                    DNS:a.example, DNS:b.example\n",
                         "TLS Web Client Authentication, TLS Web Server Authentication"});
        for (const auto& part : expected) {
            EXPECT_NE(printed.find(part), std::string::npos) << row.name << ": " << part << "\n" << printed;
        }
        EXPECT_EQ(row.request->key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << row.name;
        // The key belongs to the request.
        const std::string keyFile = root.writeFile("key.pem", row.request->key);
        EXPECT_EQ(runCommand("openssl req -inform DER -noout -pubkey -in " + derFile(*row.request)),
                  runCommand("openssl pkey -pubout -in " + keyFile))
            << row.name;
    }
}

// The subject key identifier is the hash of the request's own key, as openssl computes it.
TEST_F(CertManagerRequestTest, KeyIdentifierIsTheHashOfTheRequestsKey) {
    const std::regex identifier("Subject Key Identifier: \\n +([0-9A-F:]+)");
    for (const Request* request : {rsa, ec}) {
        std::smatch ours;
        const std::string printed = text(*request);
        ASSERT_TRUE(std::regex_search(printed, ours, identifier)) << printed;
        const std::string keyFile = root.writeFile("key.pem", request->key);
        const std::string reference = runCommand("openssl req -new -key " + keyFile +
                                                 " -subj /CN=x -addext subjectKeyIdentifier=hash -noout -text");
        std::smatch theirs;
        ASSERT_TRUE(std::regex_search(reference, theirs, identifier)) << reference;
        EXPECT_EQ(ours[1].str(), theirs[1].str());
        // The hash of an empty key.
        EXPECT_NE(ours[1].str(), "DA:39:A3:EE:5E:6B:4B:0D:32:55:BF:EF:95:60:18:90:AF:D8:07:09");
    }
}

// Each name is one DNS entry, byte for byte; a name never adds entries of another kind.
TEST_F(CertManagerRequestTest, EveryNameIsOneDnsEntryAsGiven) {
    struct Row {
        const char* name;
        std::vector<std::string> names;
        const char* printed;
    };
    const Row rows[] = {
        {"address after a comma", {"a.example", "b.example, IP:10.9.9.9"}, "DNS:a.example, DNS:b.example, IP:10.9.9.9"},
        {"other kinds after commas",
         {"c.example", "d.example,URI:http://e.example/,email:x@e.example,dirName:section"},
         "DNS:c.example, DNS:d.example,URI:http://e.example/,email:x@e.example,dirName:section"},
        {"kinds as prefixes",
         {"f.example", "DNS:g.example", "IP:10.1.1.1"},
         "DNS:f.example, DNS:DNS:g.example, DNS:IP:10.1.1.1"},
    };
    for (const auto& row : rows) {
        Request request;
        ASSERT_TRUE(CertManager::makeCertificateSigningRequest(row.names, request.csr, request.key, true, kPrefix))
            << row.name << "\n"
            << logs.dump();
        const std::string printed = text(request);
        EXPECT_NE(
            printed.find("X509v3 Subject Alternative Name: \n                    " + std::string(row.printed) + "\n"),
            std::string::npos)
            << row.name << "\n"
            << printed;
        EXPECT_EQ(printed.find("IP Address:"), std::string::npos) << row.name << "\n" << printed;

        const std::string der = base64UrlDecode(request.csr);
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        const X509ReqPtr parsed(d2i_X509_REQ(nullptr, &bytes, static_cast<long>(der.size())));
        ASSERT_TRUE(parsed) << row.name;
        const X509ExtensionStackPtr extensions(X509_REQ_get_extensions(parsed.get()));
        const GeneralNamesPtr altNames(
            static_cast<GENERAL_NAMES*>(X509V3_get_d2i(extensions.get(), NID_subject_alt_name, nullptr, nullptr)));
        ASSERT_TRUE(altNames) << row.name;
        std::vector<std::pair<int, std::string>> entries;
        for (int i = 0; i < sk_GENERAL_NAME_num(altNames.get()); ++i) {
            const GENERAL_NAME* const entry = sk_GENERAL_NAME_value(altNames.get(), i);
            const ASN1_STRING* const value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(entry, nullptr));
            entries.emplace_back(entry->type, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                                          static_cast<std::size_t>(ASN1_STRING_length(value))));
        }
        std::vector<std::pair<int, std::string>> expected;
        for (const auto& name : row.names) {
            expected.emplace_back(GEN_DNS, name);
        }
        EXPECT_EQ(entries, expected) << row.name;
    }
}

// No RSA key is made for these.
class CertManagerRequestFailureTest : public LogCaptureFixture {};

TEST_F(CertManagerRequestFailureTest, RequestThatCannotBeMadeLeavesTheOutputs) {
    std::string csr = "csr";
    std::string key = "key";
    EXPECT_FALSE(CertManager::makeCertificateSigningRequest({std::string(65, 'a')}, csr, key, true, kPrefix));
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, std::string(kPrefix) + "X509_NAME_add_entry_by_txt failed with error '"), 1u)
        << logs.dump();
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, "' and message '"), 1u) << logs.dump();
    EXPECT_FALSE(CertManager::makeCertificateSigningRequest({}, csr, key, true, kPrefix));
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL,
                         std::string(kPrefix) + "Cannot create a certificate signing request without a name!"),
              1u)
        << logs.dump();
    EXPECT_EQ(csr, "csr");
    EXPECT_EQ(key, "key");
}

class CertManagerSignTest : public LogCaptureFixture {
protected:
    TempRoot root;
};

TEST_F(CertManagerSignTest, SignaturesVerifyWithTheirPublicKey) {
    const auto rsa = TestCertificate::selfSigned({"signer", {}, {}, -1, 30, TestCertificate::KeyType::Rsa2048});
    const auto ec = TestCertificate::selfSigned();
    const std::string data("payload\n\x00\xFF", 10);
    const std::string dataFile = root.writeFile("data.bin", data);
    for (const TestCertificate* signer : {&rsa, &ec}) {
        const EvpPkeyPtr key = readPrivateKey(signer->keyPem());
        const std::string signature = base64UrlDecode(CertManager::sign(data, key.get(), kPrefix));
        ASSERT_FALSE(signature.empty());
        if (signer == &rsa) {
            EXPECT_EQ(signature.size(), 256u);
        }
        const std::string keyFile = root.writeFile("key.pem", signer->keyPem());
        const std::string signatureFile = root.writeFile("signature.bin", signature);
        const std::string publicKeyFile = root.file("public.pem");
        runCommand("openssl pkey -pubout -in " + keyFile + " -out " + publicKeyFile);
        EXPECT_EQ(runCommand("openssl dgst -sha256 -verify " + publicKeyFile + " -signature " + signatureFile + " " +
                             dataFile),
                  "Verified OK\n");
    }
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
    EXPECT_EQ(CertManager::sign(data, nullptr, kPrefix), "");
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, std::string(kPrefix) + "Error creating SHA256 digest, error '"), 1u)
        << logs.dump();
}

TEST_F(CertManagerSignTest, DetachedSignatureCarriesSignerAndChain) {
    const auto authority = TestCertificate::authority();
    const auto intermediate = authority.issueAuthority("Quenmark Test Intermediate");
    const auto signer = intermediate.issue({"signer", {}, {}, -1, 30, TestCertificate::KeyType::Rsa2048});
    // The data is signed as it is, a byte-order mark included; the certificate's mark is dropped.
    const std::string data = "\xEF\xBB\xBFsigned text\r\n";
    std::string out = "before";
    ASSERT_TRUE(CertManager::signData("\xEF\xBB\xBF" + signer.certificatePem(), intermediate.certificatePem(),
                                      signer.keyPem(), data, out, kPrefix))
        << logs.dump();
    ASSERT_EQ(out.rfind("before", 0), 0u);
    const std::string signature = root.writeFile("signature.der", out.substr(6));
    const std::string content = root.writeFile("data.bin", data);
    const std::string authorityFile = root.writeFile("ca.pem", authority.certificatePem());
    EXPECT_EQ(runCommand("openssl smime -verify -binary -inform DER -in " + signature + " -content " + content +
                         " -CAfile " + authorityFile + " -purpose any -out /dev/null"),
              "Verification successful\n");
    const std::string printed = runCommand("openssl cms -cmsout -print -inform DER -in " + signature);
    EXPECT_NE(printed.find("eContent: <ABSENT>"), std::string::npos) << printed;
    EXPECT_NE(printed.find("signedAttrs:\n          <ABSENT>"), std::string::npos) << printed;
    EXPECT_NE(printed.find("subject: CN=signer"), std::string::npos) << printed;
    EXPECT_NE(printed.find("subject: CN=Quenmark Test Intermediate"), std::string::npos) << printed;
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

TEST_F(CertManagerSignTest, SigningFailuresNameTheStep) {
    const auto signer = TestCertificate::selfSigned();
    const auto other = TestCertificate::selfSigned();
    struct Row {
        const char* name;
        std::string cert;
        std::string key;
        const char* line;
    };
    const Row rows[] = {
        {"no certificate", "text", signer.keyPem(), " PEM_read_bio_X509 failed "},
        {"no key", signer.certificatePem(), "text", " PEM_read_bio_RSAPrivateKey failed "},
        {"key of another certificate", signer.certificatePem(), other.keyPem(), " PKCS7_sign_add_signer failed "},
    };
    for (const auto& row : rows) {
        logs.clear();
        std::string out = "unchanged";
        EXPECT_FALSE(CertManager::signData(row.cert, "", row.key, "data", out, kPrefix)) << row.name;
        EXPECT_EQ(out, "unchanged") << row.name;
        EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, kPrefix + std::string(row.line)), 1u) << row.name << "\n" << logs.dump();
        EXPECT_EQ(logs.events().size(), 1u) << row.name << "\n" << logs.dump();
    }
}

}  // namespace
