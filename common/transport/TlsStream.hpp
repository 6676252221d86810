#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "common/openssl/OpenSslTypes.hpp"

namespace quenmark::transport {

/// A TLS stream that drives its SSL object straight over the non-blocking TCP
/// socket: OpenSSL writes the socket itself and reads it while more may be
/// waiting there. Once the socket has been drained, an operation that needs
/// input receives it through the socket's reactor into a small buffer that
/// OpenSSL reads next, so that a wait for the next request costs no system
/// call; with SSL_MODE_RELEASE_BUFFERS an idle stream holds only that buffer.
/// Asio's composed reads and writes take it as a stream; one read and one
/// write may be in flight at once, and no handler runs inside the call that
/// started its operation. The SSL object's BIO refers to this object, so it is
/// neither copied nor moved.
class TlsStream : public boost::asio::ssl::stream_base {
public:
    /// The executor every handler runs on: the socket's.
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    /// The clock of the handshake deadline.
    using Clock = std::chrono::steady_clock;

    /// A new SSL object from context over socket, which may be connected later.
    TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    /// The socket's executor.
    executor_type get_executor() noexcept { return socket.get_executor(); }
    /// The SSL object.
    SSL* native_handle() const noexcept { return ssl.get(); }
    /// The TCP socket.
    boost::asio::ip::tcp::socket& next_layer() noexcept { return socket; }
    /// The TCP socket.
    boost::asio::ip::tcp::socket& lowest_layer() noexcept { return socket; }

    /// Runs the handshake in the given role; handler(ec).
    template <typename Handler>
    void async_handshake(handshake_type type, Handler handler);
    /// From deadline on, a handshake step does no work and the handshake fails with timed_out.
    void setHandshakeDeadline(Clock::time_point deadline) noexcept { handshakeDeadline = deadline; }
    /// True once the handshake deadline has passed.
    bool isPastHandshakeDeadline() const { return Clock::now() >= handshakeDeadline; }
    /// Reads what one SSL_read gives into the first non-empty buffer; handler(ec, bytes).
    template <typename Buffers, typename Handler>
    void async_read_some(const Buffers& buffers, Handler handler);
    /// Writes at least one record from the first non-empty buffer; handler(ec, bytes). An empty
    /// write completes once no close_notify waits for room on the socket.
    template <typename Buffers, typename Handler>
    void async_write_some(const Buffers& buffers, Handler handler);
    /// Sends close_notify; handler(ec) once it is on the socket. Reads go on until the peer's arrives.
    template <typename Handler>
    void async_shutdown(Handler handler);

private:
    enum class Wait { None, Read, Write };
    /// The outcome of one SSL call: wait for the socket, or done with ec and bytes.
    struct Step {
        Wait wait = Wait::None;
        boost::system::error_code ec;
        std::size_t bytes = 0;
    };
    template <typename Call, typename Handler>
    class Operation;
    /// An operation that waits for the input another operation is receiving.
    struct Parked {
        virtual ~Parked() = default;
        virtual void resume(const boost::system::error_code& ec) = 0;
    };
    template <typename Op>
    struct ParkedOperation;

    template <typename Op>
    void awaitInput(Op op);
    boost::system::error_code received(const boost::system::error_code& ec, std::size_t bytes);

    template <typename Call, typename Handler>
    void launch(Call call, Handler handler);
    template <typename Buffer, typename Buffers>
    static Buffer firstBuffer(const Buffers& buffers);

    boost::system::error_code makeNonBlocking();
    void setRole(handshake_type type);
    Step handshakeStep();
    Step readStep(boost::asio::mutable_buffer buffer);
    Step writeStep(boost::asio::const_buffer buffer);
    Step shutdownStep();
    void clearErrors();
    Step outcome(int result);
    boost::system::error_code systemError();

    static const bio_method_st* socketMethod();
    static int readSocket(BIO* bio, char* data, int length);
    static int writeSocket(BIO* bio, const char* data, int length);
    static long controlSocket(BIO* bio, int command, long number, void* pointer);

    boost::asio::ip::tcp::socket socket;
    // What the socket BIO saw beyond what OpenSSL reports: the errno of a
    // failed call, and whether the peer ended the TCP stream.
    int socketError = 0;
    bool endOfStream = false;
    // What the reactor received and OpenSSL has not read yet. A request fits;
    // more goes straight from the socket to OpenSSL.
    std::array<char, 2048> input{};
    std::size_t inputBegin = 0;
    std::size_t inputEnd = 0;
    bool receiving = false;
    // False once the socket was found drained: the reactor then says when more comes.
    bool mayHaveInput = true;
    int inputError = 0;
    // True while close_notify waits for room on the socket.
    bool closeNotifyWaiting = false;
    std::unique_ptr<Parked> parked;
    Clock::time_point handshakeDeadline = Clock::time_point::max();
    certificate::SslPtr ssl;
};

/// One stream operation: tries its SSL call, waits for the socket as OpenSSL
/// asks and tries again, then calls the handler with (ec, bytes).
template <typename Call, typename Handler>
class TlsStream::Operation {
public:
    Operation(TlsStream& stream, Call call, Handler handler)
        : stream(stream), call(std::move(call)), handler(std::move(handler)) {}

    /// The first try, inside the initiating call: its result is posted.
    void start() { resume(stream.makeNonBlocking(), true); }
    /// The next try, once the socket is ready or the wait failed.
    void operator()(const boost::system::error_code& waited) { resume(waited, false); }
    /// The next try, once the reactor received input for OpenSSL or failed.
    void operator()(const boost::system::error_code& ec, std::size_t bytes) {
        resume(stream.received(ec, bytes), false);
    }

private:
    void resume(const boost::system::error_code& waited, bool first) {
        const Step step = waited ? Step{Wait::None, waited, 0} : call();
        if (step.wait == Wait::Read) {
            stream.awaitInput(std::move(*this));
            return;
        }
        if (step.wait == Wait::Write) {
            stream.socket.async_wait(boost::asio::socket_base::wait_write, std::move(*this));
            return;
        }
        if (!first) {
            handler(step.ec, step.bytes);
            return;
        }
        boost::asio::post(stream.get_executor(),
                          [handler = std::move(handler), step]() mutable { handler(step.ec, step.bytes); });
    }

    TlsStream& stream;
    Call call;
    Handler handler;
};

template <typename Op>
struct TlsStream::ParkedOperation : TlsStream::Parked {
    explicit ParkedOperation(Op op) : op(std::move(op)) {}
    void resume(const boost::system::error_code& ec) override { op(ec); }
    Op op;
};

template <typename Op>
void TlsStream::awaitInput(Op op) {
    if (!receiving) {
        receiving = true;
        socket.async_receive(boost::asio::buffer(input), std::move(op));
    } else if (!parked) {
        // The read and a write both want input: the second goes on when the first's arrives.
        parked = std::make_unique<ParkedOperation<Op>>(std::move(op));
    } else {
        // More than one read and one write at once: waiting for readiness is still correct.
        socket.async_wait(boost::asio::socket_base::wait_read, std::move(op));
    }
}

template <typename Call, typename Handler>
void TlsStream::launch(Call call, Handler handler) {
    Operation<Call, Handler>(*this, std::move(call), std::move(handler)).start();
}

template <typename Buffer, typename Buffers>
Buffer TlsStream::firstBuffer(const Buffers& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
        const Buffer buffer(*it);
        if (buffer.size() != 0) {
            return buffer;
        }
    }
    return Buffer();
}

template <typename Handler>
void TlsStream::async_handshake(handshake_type type, Handler handler) {
    setRole(type);
    launch([this] { return handshakeStep(); },
           [handler = std::move(handler)](const boost::system::error_code& ec, std::size_t) mutable { handler(ec); });
}

template <typename Buffers, typename Handler>
void TlsStream::async_read_some(const Buffers& buffers, Handler handler) {
    const auto buffer = firstBuffer<boost::asio::mutable_buffer>(buffers);
    launch([this, buffer] { return readStep(buffer); }, std::move(handler));
}

template <typename Buffers, typename Handler>
void TlsStream::async_write_some(const Buffers& buffers, Handler handler) {
    const auto buffer = firstBuffer<boost::asio::const_buffer>(buffers);
    launch([this, buffer] { return writeStep(buffer); }, std::move(handler));
}

template <typename Handler>
void TlsStream::async_shutdown(Handler handler) {
    launch([this] { return shutdownStep(); },
           [handler = std::move(handler)](const boost::system::error_code& ec, std::size_t) mutable { handler(ec); });
}

}  // namespace quenmark::transport
