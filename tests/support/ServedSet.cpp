/*
 * Checks what a TLS client that trusts one authority sees of a server set up from certificate,
 * chain and key files. serveFiles builds the server context from the files and a client context
 * that trusts the authority. It then shuttles handshake bytes between an in-memory server SSL and
 * a MemoryTlsClient until the client finishes or stops sending. The result carries either a reason
 * for failure or the number of certificates the client received.
 */
#include "tests/support/ServedSet.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>

#include "common/openssl/OpenSslTypes.hpp"
#include "tests/support/MemoryTlsClient.hpp"
#include "tests/support/OpenSslText.hpp"

namespace quenmark::test {

namespace {

// Strips a leading UTF-8 byte-order mark, the three bytes EF BB BF, and reads everything else
// unchanged.
std::string readWithoutMark(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
    }
    return text;
}

// Reports the oldest queued OpenSSL error and empties the queue, so later calls start clean.
std::string openSslReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* const reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "no OpenSSL error";
}

}  // namespace

ServedSet serveFiles(const std::string& certFile, const std::string& keyFile, const std::string& chainFile,
                     const std::string& authorityPem) {
    // Errors left queued by earlier calls are cleared, so that openSslReason reports one from this
    // handshake.
    ERR_clear_error();
    boost::asio::ssl::context server(boost::asio::ssl::context::tls_server);
    std::string certificates = readWithoutMark(certFile);
    if (boost::filesystem::exists(chainFile)) {
        certificates += "\r\n" + readWithoutMark(chainFile);
    }
    const std::string key = readWithoutMark(keyFile);
    boost::system::error_code error;
    server.use_certificate_chain(boost::asio::buffer(certificates), error);
    if (!error) {
        server.use_private_key(boost::asio::buffer(key), boost::asio::ssl::context::pem, error);
    }
    if (error) {
        ERR_clear_error();
        return {"loading: " + error.message()};
    }

    boost::asio::ssl::context client(boost::asio::ssl::context::tls_client);
    const certificate::X509Ptr authority = readCertificate(authorityPem);
    if (!authority || X509_STORE_add_cert(SSL_CTX_get_cert_store(client.native_handle()), authority.get()) != 1) {
        return {"the authority cannot be trusted: " + openSslReason()};
    }
    SSL_CTX_set_verify(client.native_handle(), SSL_VERIFY_PEER, nullptr);
    // The authority may be an intermediate.
    X509_STORE_set_flags(SSL_CTX_get_cert_store(client.native_handle()), X509_V_FLAG_PARTIAL_CHAIN);
    MemoryTlsClient tls(client.native_handle());
    const certificate::SslPtr ssl(SSL_new(server.native_handle()));
    BIO* const in = BIO_new(BIO_s_mem());
    BIO* const out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_accept_state(ssl.get());
    std::string flight = tls.step();
    // Each round hands the client's bytes to the server, lets the server advance, and passes its
    // reply back to the client. Ten rounds bound the exchange, and an empty flight means the
    // client has nothing more to send.
    for (int round = 0; round < 10 && !tls.isDone() && !flight.empty(); ++round) {
        BIO_write(in, flight.data(), static_cast<int>(flight.size()));
        SSL_do_handshake(ssl.get());
        const std::string answer = bioText(out);
        (void)BIO_reset(out);
        flight = tls.step(answer);
    }
    if (!tls.isDone()) {
        const long verified = SSL_get_verify_result(tls.native());
        // A certificate verification error is reported in preference to a general handshake
        // reason.
        return {verified != X509_V_OK ? X509_verify_cert_error_string(verified) : "handshake: " + openSslReason()};
    }
    const STACK_OF(X509)* const sent = SSL_get_peer_cert_chain(tls.native());
    return {"", sent != nullptr ? sk_X509_num(sent) : 0};
}

}  // namespace quenmark::test
