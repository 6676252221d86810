#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "tests/support/LogCapture.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/RunningPool.hpp"

namespace quenmark::test {

/// Test fixture for objects that run on a pool and talk to a peer on the test
/// thread: captured logs, a running pool, the test thread's own context and
/// the client end of a loopback connection. The pool is stopped last.
class LoopbackFixture : public LogCaptureFixture {
protected:
    /// Connects client over loopback and accepts the connection into serverSide (see connectLoopback).
    void connectClient(boost::asio::ip::tcp::socket& serverSide, Listen where = Listen::V4);

    RunningPool pool;
    boost::asio::io_context clientIo;
    std::unique_ptr<boost::asio::ip::tcp::socket> client;
};

}  // namespace quenmark::test
