#include "tests/support/Loopback.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <chrono>

#include "tests/support/TestWait.hpp"

namespace quenmark::test {

namespace {

namespace ip = boost::asio::ip;

ip::tcp::endpoint listenEndpoint(Listen where) {
    switch (where) {
        case Listen::V6:
            return {ip::make_address("::1"), 0};
        case Listen::DualStack:
            return {ip::address_v6::any(), 0};
        case Listen::V4:
        default:
            return {ip::make_address("127.0.0.1"), 0};
    }
}

}  // namespace

ip::tcp::socket connectLoopback(boost::asio::io_context& clientIo, ip::tcp::socket& serverSide, Listen where) {
    const auto endpoint = listenEndpoint(where);
    ip::tcp::acceptor acceptor(clientIo);
    acceptor.open(endpoint.protocol());
    if (where == Listen::DualStack) {
        acceptor.set_option(ip::v6_only(false));
    }
    acceptor.bind(endpoint);
    acceptor.listen();
    const auto port = acceptor.local_endpoint().port();
    const auto target = where == Listen::V6 ? ip::make_address("::1") : ip::make_address("127.0.0.1");
    ip::tcp::socket client(clientIo);
    // A loopback connect completes from the backlog, before the accept.
    client.connect({target, port});
    acceptor.accept(serverSide);
    return client;
}

bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kMaxTestWait;
    io.restart();
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
        if (io.stopped()) {
            io.restart();
        }
    }
    return true;
}

}  // namespace quenmark::test
