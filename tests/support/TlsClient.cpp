/*
 * Wraps Boost.Asio's asynchronous TLS stream in blocking calls for tests. Each operation starts an
 * async call whose handler stores the error and sets a local done flag, then passes io, stream and
 * that flag to finish. handshakeResult holds the outcome of the connect and the handshake, and
 * every send is refused with that error once it is set. Bytes read beyond what a call needs stay
 * in input. takeBuffered drains them first in exchange, read, readToEnd and sendWhileReadingToEnd,
 * so nothing read ahead is lost.
 */
#include "tests/support/TlsClient.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <optional>
#include <regex>

#include "tests/support/Loopback.hpp"
#include "tests/support/TestCertificate.hpp"

namespace quenmark::test {

namespace {

namespace ssl = boost::asio::ssl;
namespace ip = boost::asio::ip;
using boost::system::error_code;

// Gives the TLS level to OpenSSL before anything else, so a lower level lets the handshake accept
// weaker keys. The authority is only added to the trust list here; the peer is checked only when
// handshake sets verify_peer.
ssl::context clientContext(const TestCertificate* authority, const std::optional<int> securityLevel = std::nullopt) {
    ssl::context context(ssl::context::tls_client);
    if (securityLevel) {
        SSL_CTX_set_security_level(context.native_handle(), *securityLevel);
    }
    if (authority != nullptr) {
        context.add_certificate_authority(boost::asio::buffer(authority->certificatePem()));
    }
    return context;
}

// Returns 0 when no Content-Length is found. The pattern needs a CRLF before the field, so it
// never matches the status line, and icase accepts any case of the name. Example: "HTTP/1.1 200
// OK\r\nContent-Length: 12\r\n\r\n" gives 12.
std::size_t contentLength(const std::string& head) {
    std::smatch match;
    if (!std::regex_search(head, match, std::regex("\r\nContent-Length: *([0-9]+)\r\n", std::regex::icase))) {
        return 0;
    }
    return std::stoul(match[1]);
}

}  // namespace

TlsClient::TlsClient(const std::string& address, const std::uint16_t port, const TestCertificate* authority,
                     const std::optional<int> securityLevel)
    : context(clientContext(authority, securityLevel)), stream(io, context) {
    // A failed connect stays in handshakeResult and the handshake is skipped, so handshakeError
    // reports whichever step failed first.
    stream.lowest_layer().connect({ip::make_address(address), port}, handshakeResult);
    if (!handshakeResult) {
        handshake(authority != nullptr);
    }
}

TlsClient::TlsClient(ip::tcp::socket socket, const TestCertificate* authority)
    : context(clientContext(authority)), stream(io, context) {
    // The socket moves to this client's own context, which its waits run. A
    // Unix socket pair (a send buffer that can be filled exactly) has no TCP
    // endpoint; its family does not matter to the stream.
    error_code ec;
    const auto endpoint = socket.local_endpoint(ec);
    const auto protocol = ec ? ip::tcp::v4() : endpoint.protocol();
    stream.lowest_layer().assign(protocol, socket.release());
    handshake(authority != nullptr);
}

void TlsClient::handshake(const bool verify) {
    if (verify) {
        stream.set_verify_mode(ssl::verify_peer);
        stream.set_verify_callback(ssl::host_name_verification("localhost"));
    }
    bool done = false;
    // If the handler never runs, would_block stays as the result. That is how a timed-out
    // handshake shows in handshakeError, and it then blocks every later send.
    handshakeResult = boost::asio::error::would_block;
    stream.async_handshake(ssl::stream_base::client, [&](const error_code& ec) {
        handshakeResult = ec;
        done = true;
    });
    finish(io, stream, done);
}

std::string TlsClient::takeBuffered(const std::size_t most) {
    // Takes at most the number of bytes buffered. sgetn consumes them from input, so the next call
    // does not see them again.
    std::string data(std::min(most, input.size()), '\0');
    input.sgetn(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
}

std::string TlsClient::readHead() {
    std::size_t headSize = 0;
    bool done = false;
    // n counts up to and including the blank line; whatever async_read_until read past it stays in
    // input for the body. On error, headSize 0 makes readHead return "".
    boost::asio::async_read_until(stream, input, "\r\n\r\n", [&](const error_code& ec, std::size_t n) {
        headSize = ec ? 0 : n;
        done = true;
    });
    finish(io, stream, done);
    return takeBuffered(headSize);
}

std::string TlsClient::exchange(const std::string& request) {
    if (send(request)) {
        return "";
    }
    const std::string head = readHead();
    if (head.empty()) {
        return "";
    }
    // Everything that came with the header block counts, so that a reply with too many bytes shows.
    std::string body = takeBuffered(input.size());
    const std::size_t length = contentLength(head);
    // Example: with Content-Length 10 and 4 body bytes already buffered, 6 more are read. With 12
    // buffered, nothing is read and all 12 are returned.
    if (body.size() < length) {
        body += readBytes(io, stream, length - body.size());
    }
    return head + body;
}

error_code TlsClient::send(const std::string& data) {
    return handshakeResult ? handshakeResult : writeBytes(io, stream, data);
}

HttpsResponse TlsClient::get(const std::string& target) {
    const std::string response = exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::smatch match;
    if (!std::regex_search(response, match, std::regex("^HTTP/1\\.[01] ([0-9]{3}) "))) {
        return {};
    }
    // A matched status line means the head read by readHead ends in CRLFCRLF. Adding 4 keeps that
    // blank line in head, where contentLength needs the final CRLF.
    const std::size_t headSize = response.find("\r\n\r\n") + 4;
    HttpsResponse result{std::stoi(match[1]), response.substr(0, headSize), response.substr(headSize)};
    // A body shorter or longer than Content-Length, from a read that ran out or extra bytes,
    // yields status 0.
    if (result.body.size() != contentLength(result.head)) {
        return {};
    }
    return result;
}

error_code TlsClient::endSending() {
    SSL* const tls = stream.native_handle();
    // With the server's close_notify taken as received, the shutdown sends
    // ours and completes without reading; cleared again, reads go on.
    SSL_set_shutdown(tls, SSL_get_shutdown(tls) | SSL_RECEIVED_SHUTDOWN);
    error_code result = boost::asio::error::would_block;
    bool done = false;
    stream.async_shutdown([&](const error_code& ec) {
        result = ec;
        done = true;
    });
    finish(io, stream, done);
    SSL_set_shutdown(tls, SSL_get_shutdown(tls) & ~SSL_RECEIVED_SHUTDOWN);
    return result;
}

std::string TlsClient::read(const std::size_t n) {
    std::string data = takeBuffered(n);
    // takeBuffered returns at most n bytes, so the remaining count cannot wrap.
    return data + readBytes(io, stream, n - data.size());
}

std::pair<std::string, error_code> TlsClient::readToEnd() {
    const std::string buffered = takeBuffered(input.size());
    auto [rest, error] = test::readToEnd(io, stream);
    return {buffered + rest, error};
}

SentWhileReading TlsClient::sendWhileReadingToEnd(const std::string& data) {
    const std::string buffered = takeBuffered(input.size());
    auto seen = test::sendWhileReadingToEnd(io, stream, data);
    // Bytes already buffered before the call arrived first, so they go in front.
    seen.received.insert(0, buffered);
    return seen;
}

// Only would_block means the wait ran out; end of stream or any other error counts as closed by
// the server.
bool TlsClient::closedByServer() { return readToEnd().second != boost::asio::error::would_block; }

int TlsClient::peerCertificateCount() {
    const STACK_OF(X509)* chain = SSL_get_peer_cert_chain(stream.native_handle());
    // The chain is null when no certificate came, for example after a failed handshake, and counts
    // as 0.
    return chain == nullptr ? 0 : sk_X509_num(chain);
}

HttpsResponse httpsGet(const std::uint16_t port, const std::string& target) {
    TlsClient client("127.0.0.1", port);
    return client.get(target);
}

}  // namespace quenmark::test
