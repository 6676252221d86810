/*
 * Drives an OpenSSL client handshake through two memory BIOs, feeding the server's bytes in and
 * draining the client's.
 */
#include "tests/support/MemoryTlsClient.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include "tests/support/OpenSslText.hpp"

namespace quenmark::test {

MemoryTlsClient::MemoryTlsClient(SSL_CTX* context)
    : ssl(SSL_new(context)), in(BIO_new(BIO_s_mem())), out(BIO_new(BIO_s_mem())) {
    if (!ssl || in == nullptr || out == nullptr) {
        // ssl frees itself; the BIOs are not yet attached, so they are freed here.
        BIO_free(in);
        BIO_free(out);
        throw std::runtime_error("MemoryTlsClient: no SSL object or memory BIO");
    }
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_connect_state(ssl.get());
}

std::string MemoryTlsClient::step(const std::string& received) {
    if (!received.empty()) {
        BIO_write(in, received.data(), static_cast<int>(received.size()));
    }
    // Its result is ignored: waiting for more input is normal; isDone tells completion.
    SSL_do_handshake(ssl.get());
    std::string sent = bioText(out);
    (void)BIO_reset(out);
    return sent;
}

bool MemoryTlsClient::isDone() const { return SSL_is_init_finished(ssl.get()) == 1; }

}  // namespace quenmark::test
