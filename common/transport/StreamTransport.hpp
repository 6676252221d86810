#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <utility>

#include "common/transport/SocketTransport.hpp"
#include "common/transport/TlsStream.hpp"

namespace quenmark::transport {

/// A SocketTransport whose reads and writes go through a stream it owns: the
/// TCP socket itself, or a TLS stream over it. Every completion holds the
/// transport, whose stream it touches. Instantiated for those two streams.
template <typename Stream>
class StreamTransport : public SocketTransport {
public:
    /// As SocketTransport's constructor; the stream is built from streamArgs.
    template <typename... StreamArgs>
    StreamTransport(boost::asio::io_context& io, std::shared_ptr<authentication::AuthInfo> authInfo,
                    StreamArgs&&... streamArgs)
        : SocketTransport(io, std::move(authInfo)), ioStream(std::forward<StreamArgs>(streamArgs)...) {}

    /// Writes every byte of the record; bounds past its data complete with invalid_argument and 0 bytes.
    void async_write(const std::shared_ptr<utils::WriteBuffers>& buffers, IoHandler handler) override;
    /// Reads exactly n bytes.
    void async_read(boost::asio::mutable_buffers_1 buffer, std::size_t n, IoHandler handler) override;
    /// Reads exactly n bytes.
    void async_read(boost::asio::streambuf& buffer, std::size_t n, IoHandler handler) override;
    /// Reads at least one byte.
    void async_read_some(boost::asio::streambuf& buffer, IoHandler handler) override;
    /// One read_some.
    void async_read_some(boost::asio::mutable_buffers_1 buffer, IoHandler handler) override;
    /// Reads until condition matches.
    void async_read_until(boost::asio::streambuf& buffer, MatchCondition condition, IoHandler handler) override;
    /// Reads until delimiter.
    void async_read_until(boost::asio::streambuf& buffer, std::string delimiter, IoHandler handler) override;

protected:
    /// The stream the reads and writes go through.
    Stream& stream() noexcept { return ioStream; }

private:
    Stream ioStream;
};

extern template class StreamTransport<boost::asio::ip::tcp::socket>;
extern template class StreamTransport<TlsStream>;

}  // namespace quenmark::transport
