/*
 * Wraps the client end of connectLoopback in the fixture; a second call replaces, and so closes,
 * the earlier client.
 */
#include "tests/support/LoopbackFixture.hpp"

namespace quenmark::test {

void LoopbackFixture::connectClient(boost::asio::ip::tcp::socket& serverSide, const Listen where) {
    client = std::make_unique<boost::asio::ip::tcp::socket>(connectLoopback(clientIo, serverSide, where));
}

}  // namespace quenmark::test
