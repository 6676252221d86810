/*
 * Implements StreamTransport's reads and write over its owned stream, the TCP socket or the TLS
 * stream. Every operation wraps its handler with holding and shared_from_this(), so the transport,
 * and the stream inside it, outlive the pending Asio operation. The write asks WriteBuffers for
 * its bytes and reports a failure through the io context, not inside the call.
 */
#include "common/transport/StreamTransport.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "common/transport/WriteBuffers.hpp"

namespace quenmark::transport {

namespace {

/// Wraps handler so that the pending operation keeps owner alive; an empty handler stays uncalled.
auto holding(std::shared_ptr<Transport> owner, IoHandler handler) {
    // The captured owner is the reference that keeps the transport alive until this completion has
    // run.
    return [owner = std::move(owner), handler = std::move(handler)](const boost::system::error_code& ec,
                                                                    std::size_t bytes) {
        if (handler) {
            handler(ec, bytes);
        }
    };
}

}  // namespace

template <typename Stream>
void StreamTransport<Stream>::async_write(const std::shared_ptr<utils::WriteBuffers>& buffers, IoHandler handler) {
    // Per the header, an empty result means the requested bounds lie past the data.
    const auto bytes = buffers->bytes();
    if (!bytes) {
        // Posted, so the handler never runs inside async_write, just as with a real completion.
        boost::asio::post(getIOService(), [done = holding(shared_from_this(), std::move(handler))] {
            done(boost::asio::error::invalid_argument, 0);
        });
        return;
    }
    // Capturing buffers keeps the WriteBuffers alive while the composed write sends from its
    // bytes.
    boost::asio::async_write(ioStream, *bytes,
                             [buffers, done = holding(shared_from_this(), std::move(handler))](
                                 const boost::system::error_code& ec, std::size_t n) { done(ec, n); });
}

template <typename Stream>
void StreamTransport<Stream>::async_read(boost::asio::mutable_buffers_1 buffer, std::size_t n, IoHandler handler) {
    // Completes only after n bytes or an error; the composed read loops over read_some.
    boost::asio::async_read(ioStream, buffer, boost::asio::transfer_exactly(n),
                            holding(shared_from_this(), std::move(handler)));
}

template <typename Stream>
void StreamTransport<Stream>::async_read(boost::asio::streambuf& buffer, std::size_t n, IoHandler handler) {
    boost::asio::async_read(ioStream, buffer, boost::asio::transfer_exactly(n),
                            holding(shared_from_this(), std::move(handler)));
}

template <typename Stream>
void StreamTransport<Stream>::async_read_some(boost::asio::streambuf& buffer, IoHandler handler) {
    // Completes once any bytes have arrived; the streambuf grows to take them.
    boost::asio::async_read(ioStream, buffer, boost::asio::transfer_at_least(1),
                            holding(shared_from_this(), std::move(handler)));
}

template <typename Stream>
void StreamTransport<Stream>::async_read_some(boost::asio::mutable_buffers_1 buffer, IoHandler handler) {
    // A single read_some: it may deliver fewer bytes than the buffer holds.
    ioStream.async_read_some(buffer, holding(shared_from_this(), std::move(handler)));
}

template <typename Stream>
void StreamTransport<Stream>::async_read_until(boost::asio::streambuf& buffer, MatchCondition condition,
                                               IoHandler handler) {
    // The read may go past the match; the surplus stays in buffer for the next read.
    boost::asio::async_read_until(ioStream, buffer, std::move(condition),
                                  holding(shared_from_this(), std::move(handler)));
}

template <typename Stream>
void StreamTransport<Stream>::async_read_until(boost::asio::streambuf& buffer, std::string delimiter,
                                               IoHandler handler) {
    boost::asio::async_read_until(ioStream, buffer, delimiter, holding(shared_from_this(), std::move(handler)));
}

// These instantiations back the extern declarations in the header; no other stream type is
// provided.
template class StreamTransport<boost::asio::ip::tcp::socket>;
template class StreamTransport<TlsStream>;

}  // namespace quenmark::transport
