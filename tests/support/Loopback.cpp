/*
 * Sets up loopback sockets and waits on them on the test thread; runUntil, pumping an io_context
 * against a kMaxTestWait timer, is the wait under finish and so under every bounded read here and
 * in the header.
 */
#include "tests/support/Loopback.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tests/support/TestWait.hpp"

namespace quenmark::test {

namespace {

namespace ip = boost::asio::ip;

ip::tcp::endpoint listenEndpoint(Listen where) {
    switch (where) {
        case Listen::V6:
            // Port 0: the system picks the port.
            return {ip::make_address("::1"), 0};
        case Listen::DualStack:
            return {ip::address_v6::any(), 0};
        case Listen::V4:
        default:
            return {ip::make_address("127.0.0.1"), 0};
    }
}

}  // namespace

std::uint16_t freePort() {
    boost::asio::io_context io;
    const ip::tcp::acceptor probe(io, {ip::tcp::v6(), 0});
    // The acceptor closes on return, freeing the port; another process may take it afterwards.
    return probe.local_endpoint().port();
}

bool refusesConnections(const std::uint16_t port) {
    boost::asio::io_context io;
    ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({ip::make_address("127.0.0.1"), port}, error);
    // Any other outcome, a connection accepted or a different error, gives false.
    return error == boost::asio::error::connection_refused;
}

ip::tcp::socket connectLoopback(boost::asio::io_context& clientIo, ip::tcp::socket& serverSide, Listen where) {
    const auto endpoint = listenEndpoint(where);
    ip::tcp::acceptor acceptor(clientIo);
    acceptor.open(endpoint.protocol());
    // v6_only must be off before bind for IPv4 clients to reach the [::] listener.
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

std::string receiveDatagram(boost::asio::io_context& io, ip::udp::socket& socket) {
    // Room for the largest datagram IPv4 or IPv6 carries without jumbograms.
    std::string data(65536, '\0');
    std::size_t got = 0;
    bool done = false;
    socket.async_receive(boost::asio::buffer(data), [&](const boost::system::error_code&, std::size_t n) {
        got = n;
        done = true;
    });
    // On error or timeout got stays 0, so the result is empty.
    finish(io, socket, done);
    data.resize(got);
    return data;
}

bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
    // run_one blocks in the reactor until a handler of io has run; the timer
    // bounds the wait. (run_one_for can sit out its whole timeout without
    // polling the sockets.)
    io.restart();
    bool expired = false;
    bool timerDone = false;
    boost::asio::steady_timer deadline(io, kMaxTestWait);
    deadline.async_wait([&](const boost::system::error_code& ec) {
        expired = !ec;
        timerDone = true;
    });
    while (!done() && !expired) {
        io.run_one();
    }
    // The timer handler refers to these locals, so it must run, cancelled, before they go out of
    // scope.
    deadline.cancel();
    while (!timerDone) {
        io.run_one();
    }
    // Checked again: done may hold even when the deadline also fired.
    return done();
}

}  // namespace quenmark::test
