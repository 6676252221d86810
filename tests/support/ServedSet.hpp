#pragma once

#include <string>

namespace quenmark::test {

/// What a TLS client that trusts one authority alone saw of a server.
struct ServedSet {
    /// Empty when the handshake completed and the client verified the server; otherwise why not.
    std::string failure;
    /// The certificates the server sent, its own included.
    int certificatesSent = 0;
};

/// Loads certificate, key and chain files as the service's server loads them
/// (the certificate file, then "\r\n" and the chain file when it exists, as
/// one PEM chain; then the key; each without a leading byte-order mark) and
/// runs one TLS handshake in memory with a client that trusts authorityPem
/// alone (an intermediate may stand for its branch).
ServedSet serveFiles(const std::string& certFile, const std::string& keyFile, const std::string& chainFile,
                     const std::string& authorityPem);

}  // namespace quenmark::test
