#pragma once

#include <openssl/types.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "common/openssl/OpenSslTypes.hpp"
#include "tests/support/Loopback.hpp"

namespace quenmark::test {

/// The client side of a TLS handshake over memory BIOs, for tests that carry
/// its bytes over a socket themselves and so choose when each flight goes.
class MemoryTlsClient {
public:
    /// A client of context that has sent nothing yet.
    explicit MemoryTlsClient(SSL_CTX* context);
    MemoryTlsClient(const MemoryTlsClient&) = delete;
    MemoryTlsClient& operator=(const MemoryTlsClient&) = delete;

    /// Takes in what the server sent and goes on with the handshake as far as that allows; what the client
    /// sends next (its ClientHello at the first call).
    std::string step(const std::string& received = "");
    /// True once the handshake is complete on the client's side.
    bool isDone() const;
    /// Carries the handshake over stream, a few flights at most, until the client's side is complete, and
    /// returns its last flight unsent; check isDone.
    template <typename Stream>
    std::string runUntilLastFlight(boost::asio::io_context& io, Stream& stream) {
        std::string flight = step();
        for (int round = 0; round < 10 && !isDone(); ++round) {
            if (writeBytes(io, stream, flight)) {
                break;
            }
            const std::string received = readSome(io, stream);
            if (received.empty()) {
                break;
            }
            flight = step(received);
        }
        return flight;
    }
    /// The SSL object.
    SSL* native() const noexcept { return ssl.get(); }

private:
    certificate::SslPtr ssl;
    BIO* in;   // owned by ssl
    BIO* out;  // owned by ssl
};

}  // namespace quenmark::test
