#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/openssl/CertManager.hpp"
#include "tests/common/openssl/SampleCertificates.hpp"
#include "tests/support/Command.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/OpenSslText.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestCertificate.hpp"

namespace {

using log4cplus::ERROR_LOG_LEVEL;
using log4cplus::WARN_LOG_LEVEL;
using quenmark::certificate::CertManager;
using quenmark::certificate::EvpPkeyPtr;
using quenmark::certificate::X509Ptr;
using quenmark::test::AltName;
using quenmark::test::certificatePem;
using quenmark::test::LogCaptureFixture;
using quenmark::test::readCertificate;
using quenmark::test::readPrivateKey;
using quenmark::test::runCommand;
using quenmark::test::TempRoot;
using quenmark::test::TestCertificate;
using quenmark::test::unsignedCertificate;

namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

constexpr const char* kPrefix = "[cid:5]  ";

// The first verification error openssl's own verify reports, 0 for "OK".
std::uint32_t opensslVerify(const TempRoot& root, const std::string& certificate, const std::string& chain,
                            const std::string& host) {
    const std::string untrusted = chain.empty() ? "" : " -untrusted " + root.writeFile("oracle-chain.pem", chain);
    const std::string output =
        runCommand("openssl verify -CAfile " + root.file("etc/ssl/certs/ca-certificates.crt") + untrusted +
                   " -verify_hostname " + host + " " + root.writeFile("oracle-leaf.pem", certificate));
    std::smatch match;
    if (std::regex_search(output, match, std::regex("error (\\d+) at"))) {
        return static_cast<std::uint32_t>(std::stoul(match[1]));
    }
    return output.find(": OK") != std::string::npos ? 0 : 9999;
}

// A test authority trusted through the system root bundle, an intermediate and leaves.
class CertManagerValidationTest : public LogCaptureFixture {
protected:
    void SetUp() override {
        LogCaptureFixture::SetUp();
        root.writeFile("etc/ssl/certs/ca-certificates.crt", authority.certificatePem());
        ASSERT_TRUE(manager.init(""));
        logs.clear();
    }

    // A leaf with exactly altNames and commonName, issued by the authority.
    std::string issuedWith(const std::string& commonName, const std::vector<AltName>& altNames) const {
        const EvpPkeyPtr key(EVP_EC_gen("P-256"));
        const X509Ptr issuer = readCertificate(authority.certificatePem());
        const X509Ptr certificate = unsignedCertificate(key.get(), commonName, altNames);
        X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer.get()));
        X509_sign(certificate.get(), readPrivateKey(authority.keyPem()).get(), EVP_sha256());
        return certificatePem(certificate.get());
    }

    TempRoot root;
    const TestCertificate authority = TestCertificate::authority();
    const TestCertificate intermediate = authority.issueAuthority("Quenmark Test Intermediate");
    CertManager manager;
};

TEST_F(CertManagerValidationTest, ChainsAndHostNamesGiveOpenSslsResults) {
    const auto leaf = intermediate.issue({"srv.example.com", {"srv.example.com"}});
    const auto direct = authority.issue({"srv.example.com", {"srv.example.com"}});
    const auto expired = authority.issue({"srv.example.com", {"srv.example.com"}, {}, -10, -1});
    X509* selfSigned = nullptr;
    EVP_PKEY* selfSignedKey = nullptr;
    std::string errText;
    ASSERT_EQ(CertManager::mkit(&selfSigned, &selfSignedKey, 1024, 0, 1, "srv.example.com", "srv.example.com", false,
                                errText),
              0);
    const X509Ptr selfSignedOwner(selfSigned);
    const EvpPkeyPtr selfSignedKeyOwner(selfSignedKey);
    struct Row {
        const char* name;
        std::string certificate;
        std::string chain;
        std::string host;
        std::uint32_t result;
    };
    const Row rows[] = {
        {"leaf with its intermediate", leaf.certificatePem(), intermediate.certificatePem(), "srv.example.com", 0},
        {"names ignore case", leaf.certificatePem(), intermediate.certificatePem(), "SRV.Example.COM", 0},
        {"issued by the trusted root", direct.certificatePem(), "", "srv.example.com", 0},
        {"parent domain", leaf.certificatePem(), intermediate.certificatePem(), "example.com",
         X509_V_ERR_HOSTNAME_MISMATCH},
        {"intermediate missing", leaf.certificatePem(), "", "srv.example.com",
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"expired", expired.certificatePem(), "", "srv.example.com", X509_V_ERR_CERT_HAS_EXPIRED},
        {"self-signed, not trusted", certificatePem(selfSigned), "", "srv.example.com",
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    };
    for (const auto& row : rows) {
        std::uint32_t verifyResult = 99;
        EXPECT_EQ(manager.validateCertificate(row.certificate, row.chain, row.host, verifyResult, kPrefix),
                  row.result == 0)
            << row.name;
        EXPECT_EQ(verifyResult, row.result) << row.name;
        EXPECT_EQ(opensslVerify(root, row.certificate, row.chain, row.host), row.result) << row.name;
    }
    // A failed verification or host name is a result, not a log line.
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

TEST_F(CertManagerValidationTest, StoreIsBuiltOnFirstUse) {
    CertManager fresh;
    std::uint32_t verifyResult = 99;
    const auto leaf = authority.issue({"srv.example.com", {"srv.example.com"}});
    EXPECT_TRUE(fresh.validateCertificate(leaf.certificatePem(), "", "srv.example.com", verifyResult, kPrefix));
    EXPECT_EQ(verifyResult, 0u);
    EXPECT_NE(fresh.getTrustedStore(), nullptr);
}

TEST_F(CertManagerValidationTest, TextWithoutCertificateStopsBeforeVerifying) {
    std::uint32_t verifyResult = 99;
    EXPECT_FALSE(manager.validateCertificate("no certificate", "", "srv.example.com", verifyResult, kPrefix));
    EXPECT_EQ(verifyResult, 1u);
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, std::string(kPrefix) + "PEM_read_bio_X509 failed with error '"), 1u)
        << logs.dump();
    EXPECT_EQ(logs.count(ERROR_LOG_LEVEL, "' and message '"), 1u) << logs.dump();
}

// Names match as X509_check_host does: one label per label, "*" only as the
// whole left-most label, addresses as addresses, case ignored.
TEST(CertManagerHostNameTest, MatchesOneLabelPerLabel) {
    struct Row {
        const char* certName;
        const char* hostName;
        bool matches;
    };
    const Row rows[] = {
        {"srv.example.com", "srv.example.com", true},
        {"SRV.Example.COM", "srv.example.com", true},
        {"srv.example.com", "SRV.EXAMPLE.COM", true},
        {"*.example.com", "srv.example.com", true},
        {"*.example.com", "SRV.example.com", true},
        {"*.example.com", "xn--bcher-kva.example.com", true},
        {"localhost", "localhost", true},
        {"", "", false},
        {"srv.example.com", "example.com", false},
        {"srv.example.com", "srv.example.com.", false},
        // A name does not stand for its subdomains, and "*" for one label only.
        {"example.com", "srv.example.com", false},
        {"*.example.com", "a.srv.example.com", false},
        {"*.example.com", "example.com", false},
        {"*.example.com", ".example.com", false},
        {"*", "localhost", false},
        {"*.com", "example.com", false},
        {"f*.example.com", "foo.example.com", false},
        {"*.example.com", "a_b.example.com", false},
        {"*.example.", "srv.example.", false},
        // Addresses.
        {"192.168.1.10", "192.168.1.10", true},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", true},
        {"192.168.1.10", "192.168.1.11", false},
        {"*.168.1.10", "192.168.1.10", false},
        {"*.1.10", "192.168.1.10", false},
        {"192.168.1.10", "host.example.com", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CertManager::hostNameMatches(row.certName, row.hostName), row.matches)
            << "'" << row.certName << "' for '" << row.hostName << "'";
    }
}

TEST_F(CertManagerValidationTest, EveryAltNameIsTriedThenTheCommonName) {
    const std::string ipv4("\xC0\xA8\x01\x0A", 4);
    struct Row {
        const char* name;
        std::string commonName;
        std::vector<AltName> altNames;
        std::vector<std::string> matching;
        std::vector<std::string> notMatching;
    };
    const Row rows[] = {
        {"DNS entry", "", {{GEN_DNS, "srv.example.com"}}, {"srv.example.com", "SRV.Example.COM"}, {"example.com"}},
        {"e-mail entry only",
         "Some Server",
         {{GEN_EMAIL, "admin@srv.example.com"}},
         {},
         {"srv.example.com", "admin@srv.example.com", "srv.example.com.", "Some Server."}},
        {"common name after the entries",
         "cn.example.com",
         {{GEN_DNS, "alt.example.com"}, {GEN_IPADD, ipv4}},
         {"alt.example.com", "192.168.1.10", "cn.example.com"},
         {"example.com"}},
        {"malformed address entry skipped",
         "",
         {{GEN_IPADD, std::string("\x01\x02\x03\x04\x05", 5)}, {GEN_DNS, "srv.example.com"}},
         {"srv.example.com"},
         {"1.2.3.4"}},
    };
    for (const auto& row : rows) {
        const std::string pem = issuedWith(row.commonName, row.altNames);
        for (const auto& host : row.matching) {
            std::uint32_t verifyResult = 99;
            EXPECT_TRUE(manager.validateCertificate(pem, "", host, verifyResult, kPrefix)) << row.name << ": " << host;
            EXPECT_EQ(verifyResult, 0u) << row.name << ": " << host;
        }
        for (const auto& host : row.notMatching) {
            std::uint32_t verifyResult = 99;
            EXPECT_FALSE(manager.validateCertificate(pem, "", host, verifyResult, kPrefix)) << row.name << ": " << host;
            EXPECT_EQ(verifyResult, static_cast<std::uint32_t>(X509_V_ERR_HOSTNAME_MISMATCH))
                << row.name << ": " << host;
        }
    }
    EXPECT_EQ(logs.count(WARN_LOG_LEVEL, std::string(kPrefix) +
                                             "Subject Alt Name detected as ip address type, but got length of "
                                             "string of '5', ignoring this entry!"),
              2u)
        << logs.dump();
}

// Cut at its zero byte, "www.bank.com\0.evil.example" would pass for www.bank.com.
TEST_F(CertManagerValidationTest, NameWithAZeroByteMatchesNothing) {
    const std::string cut("www.bank.com\0.evil.example", 26);
    struct Row {
        const char* name;
        std::string commonName;
        std::vector<AltName> altNames;
        std::uint32_t result;
    };
    const Row rows[] = {
        {"DNS entry with a zero byte", "", {{GEN_DNS, cut}}, X509_V_ERR_HOSTNAME_MISMATCH},
        {"clean DNS entry", "", {{GEN_DNS, "www.bank.com"}}, X509_V_OK},
        {"common name with a zero byte", cut, {}, X509_V_ERR_HOSTNAME_MISMATCH},
        {"clean common name", "www.bank.com", {}, X509_V_OK},
    };
    for (const auto& row : rows) {
        const std::string pem = issuedWith(row.commonName, row.altNames);
        std::uint32_t verifyResult = 99;
        EXPECT_EQ(manager.validateCertificate(pem, "", "www.bank.com", verifyResult, kPrefix), row.result == X509_V_OK)
            << row.name;
        EXPECT_EQ(verifyResult, row.result) << row.name;
        EXPECT_EQ(opensslVerify(root, pem, "", "www.bank.com"), row.result) << row.name;
    }
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

// Both ends of a TLS connection over loopback, after their handshakes.
class TlsConnection {
public:
    explicit TlsConnection(const TestCertificate& server, const std::string& serverChain) {
        serverContext.use_certificate_chain(boost::asio::buffer(server.certificatePem() + serverChain));
        serverContext.use_private_key(boost::asio::buffer(server.keyPem()), ssl::context::pem);
        clientContext.set_verify_mode(ssl::verify_none);
        tcp::socket serverSocket(io);
        tcp::socket clientSocket = quenmark::test::connectLoopback(io, serverSocket);
        serverStream.emplace(std::move(serverSocket), serverContext);
        clientStream.emplace(std::move(clientSocket), clientContext);
        int done = 0;
        serverStream->async_handshake(ssl::stream_base::server, [&](const boost::system::error_code& ec) {
            serverResult = ec;
            ++done;
        });
        clientStream->async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& ec) {
            clientResult = ec;
            ++done;
        });
        quenmark::test::runUntil(io, [&] { return done == 2; });
    }

    boost::asio::io_context io;
    ssl::context serverContext{ssl::context::tls_server};
    ssl::context clientContext{ssl::context::tls_client};
    std::optional<ssl::stream<tcp::socket>> serverStream;
    std::optional<ssl::stream<tcp::socket>> clientStream;
    boost::system::error_code serverResult = boost::asio::error::would_block;
    boost::system::error_code clientResult = boost::asio::error::would_block;
};

TEST_F(CertManagerValidationTest, PeerOfATlsConnection) {
    const auto leaf = intermediate.issue({"localhost", {"localhost"}});
    TlsConnection connection(leaf, intermediate.certificatePem());
    ASSERT_FALSE(connection.clientResult) << connection.clientResult.message();
    ASSERT_FALSE(connection.serverResult) << connection.serverResult.message();
    SSL* const client = connection.clientStream->native_handle();

    std::string certPem = "stale";
    std::string chainPem = "earlier\n";
    std::uint32_t verifyResult = 99;
    std::string errText = "stale";
    EXPECT_TRUE(manager.validateCertificate(client, "localhost", certPem, chainPem, verifyResult, errText, kPrefix));
    EXPECT_EQ(verifyResult, 0u);
    EXPECT_EQ(errText, "");
    EXPECT_EQ(certPem, leaf.certificatePem());
    // The chain a client sees starts with the server's own certificate.
    EXPECT_EQ(chainPem, "earlier\n" + leaf.certificatePem() + intermediate.certificatePem());

    chainPem.clear();
    EXPECT_FALSE(manager.validateCertificate(client, "other.test", certPem, chainPem, verifyResult, errText, kPrefix));
    EXPECT_EQ(verifyResult, static_cast<std::uint32_t>(X509_V_ERR_HOSTNAME_MISMATCH));
    EXPECT_EQ(errText, "hostname mismatch");

    CertManager untrusting;
    root.writeFile("etc/ssl/certs/ca-certificates.crt", "");
    ASSERT_TRUE(untrusting.init(""));
    EXPECT_FALSE(
        untrusting.validateCertificate(client, "localhost", certPem, chainPem, verifyResult, errText, kPrefix));
    EXPECT_EQ(verifyResult, static_cast<std::uint32_t>(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY));
    EXPECT_EQ(errText, "unable to get local issuer certificate");
}

TEST_F(CertManagerValidationTest, PeerWithoutCertificate) {
    TlsConnection connection(authority.issue(), "");
    ASSERT_FALSE(connection.serverResult) << connection.serverResult.message();
    std::string certPem = "unchanged";
    std::string chainPem;
    std::uint32_t verifyResult = 99;
    std::string errText;
    // The client presented no certificate.
    EXPECT_FALSE(manager.validateCertificate(connection.serverStream->native_handle(), "localhost", certPem, chainPem,
                                             verifyResult, errText, kPrefix));
    EXPECT_EQ(verifyResult, 1u);
    EXPECT_EQ(certPem, "unchanged");
    EXPECT_EQ(
        logs.count(ERROR_LOG_LEVEL,
                   std::string(kPrefix) + "SSL_get_peer_certificate failed! Could not get certificate from socket."),
        1u)
        << logs.dump();
}

}  // namespace
