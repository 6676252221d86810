/*
 * Runs one TLS connection to a loopback server on the calling thread: each step starts an Asio
 * operation whose handler sets a local flag that finish waits on. get sends the request, reads the
 * head into buffer, then reads the body by Content-Length; any failure returns status 0.
 */
#include "tests/support/HttpsClient.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <regex>

#include "tests/support/Loopback.hpp"

namespace quenmark::test {

namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

HttpsClient::HttpsClient(const std::uint16_t port) : context(ssl::context::tls_client), stream(io, context) {
    context.set_verify_mode(ssl::verify_none);
    boost::system::error_code ec;
    stream.lowest_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
    if (ec) {
        // A failed connect leaves connected false, so get returns status 0 without touching the
        // stream.
        return;
    }
    bool done = false;
    stream.async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& result) {
        connected = !result;
        done = true;
    });
    finish(io, stream, done);
}

std::string HttpsClient::readHead() {
    std::size_t headSize = 0;
    bool done = false;
    boost::asio::async_read_until(stream, buffer, "\r\n\r\n", [&](const boost::system::error_code&, std::size_t n) {
        headSize = n;
        done = true;
    });
    finish(io, stream, done);
    // async_read_until may read past the blank line, but only headSize bytes, through the blank
    // line, leave buffer. On error or timeout headSize stays 0.
    std::string head(headSize, '\0');
    buffer.sgetn(head.data(), static_cast<std::streamsize>(headSize));
    return head;
}

HttpsResponse HttpsClient::get(const std::string& target) {
    if (!connected || writeBytes(io, stream, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
        return {};
    }
    HttpsResponse response;
    response.head = readHead();
    std::smatch match;
    if (!std::regex_search(response.head, match, std::regex("^HTTP/1\\.[01] ([0-9]{3}) "))) {
        return {};
    }
    const int status = std::stoi(match[1]);
    std::size_t length = 0;
    if (std::regex_search(response.head, match, std::regex("\r\nContent-Length: *([0-9]+)\r\n", std::regex::icase))) {
        length = std::stoul(match[1]);
    }
    // Bytes already in buffer belong to the body: with Content-Length 10 and 4 buffered, 4 come
    // from buffer and readBytes fetches 6; a short read fails the size check below.
    const std::size_t buffered = std::min(length, buffer.size());
    response.body.resize(buffered);
    buffer.sgetn(response.body.data(), static_cast<std::streamsize>(buffered));
    response.body += readBytes(io, stream, length - buffered);
    if (response.body.size() != length) {
        return {};
    }
    response.status = status;
    return response;
}

bool HttpsClient::closedByServer() {
    const auto [rest, error] = readToEnd(io, stream);
    // Any end within the wait counts, clean or not; would_block means the read timed out.
    return error != boost::asio::error::would_block;
}

HttpsResponse httpsGet(const std::uint16_t port, const std::string& target) {
    HttpsClient client(port);
    return client.get(target);
}

}  // namespace quenmark::test
