#include "common/transport/TlsStream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace quenmark::transport {

namespace {

// OpenSSL takes an int length; a larger buffer goes in parts.
int clampedLength(std::size_t size) { return size < INT_MAX ? static_cast<int>(size) : INT_MAX; }

boost::system::error_code sslError(unsigned long code) {
    return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

TlsStream::TlsStream(boost::asio::ip::tcp::socket socketIn, boost::asio::ssl::context& context)
    : socket(std::move(socketIn)), ssl(SSL_new(context.native_handle())) {
    if (!ssl) {
        throw boost::system::system_error(sslError(ERR_get_error()), "SSL_new");
    }
    // A write may end after a whole record and be retried from a moved buffer,
    // as Asio's composed writes expect; buffers are freed while idle.
    SSL_set_mode(ssl.get(),
                 SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // One recv takes all that has arrived, not a record header and then its body.
    SSL_set_read_ahead(ssl.get(), 1);
    // A TCP end without close_notify is told apart by endOfStream and answered
    // with nothing, where OpenSSL would send the peer a fatal alert.
    SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    certificate::BioPtr bio(BIO_new(socketMethod()));
    if (!bio) {
        throw boost::system::system_error(sslError(ERR_get_error()), "BIO_new");
    }
    BIO_set_data(bio.get(), this);
    BIO_set_init(bio.get(), 1);
    BIO* const owned = bio.release();
    SSL_set_bio(ssl.get(), owned, owned);
}

boost::system::error_code TlsStream::makeNonBlocking() {
    boost::system::error_code ec;
    if (!socket.non_blocking()) {
        socket.non_blocking(true, ec);
    }
    return ec;
}

void TlsStream::setRole(handshake_type type) {
    if (type == client) {
        SSL_set_connect_state(ssl.get());
    } else {
        SSL_set_accept_state(ssl.get());
    }
}

TlsStream::Step TlsStream::handshakeStep() {
    // A step queued behind other handshakes may run late. Past the deadline
    // the peer gets nothing more, above all not a signature that costs
    // milliseconds: the work queued for it is dropped at this small cost.
    if (isPastHandshakeDeadline()) {
        return {Wait::None, boost::asio::error::timed_out, 0};
    }
    clearErrors();
    return outcome(SSL_do_handshake(ssl.get()));
}

TlsStream::Step TlsStream::readStep(boost::asio::mutable_buffer buffer) {
    if (buffer.size() == 0) {
        return {};
    }
    clearErrors();
    return outcome(SSL_read(ssl.get(), buffer.data(), clampedLength(buffer.size())));
}

TlsStream::Step TlsStream::writeStep(boost::asio::const_buffer buffer) {
    if (buffer.size() == 0) {
        // An empty write follows close_notify out, so that its completion
        // means the alert is on the socket (see SSLTransport::shutdown).
        return closeNotifyWaiting ? Step{Wait::Write, {}, 0} : Step{};
    }
    clearErrors();
    return outcome(SSL_write(ssl.get(), buffer.data(), clampedLength(buffer.size())));
}

TlsStream::Step TlsStream::shutdownStep() {
    clearErrors();
    const int result = SSL_shutdown(ssl.get());
    // 0: close_notify is out and the peer's still to come, which reads will see.
    const Step step = result >= 0 ? Step{} : outcome(result);
    closeNotifyWaiting = step.wait == Wait::Write;
    return step;
}

void TlsStream::clearErrors() {
    // SSL_get_error needs an empty queue; clearing an empty one costs more than looking.
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
    socketError = 0;
}

TlsStream::Step TlsStream::outcome(int result) {
    if (result > 0) {
        return {Wait::None, {}, static_cast<std::size_t>(result)};
    }
    const auto failed = [](const boost::system::error_code& ec) { return Step{Wait::None, ec, 0}; };
    switch (SSL_get_error(ssl.get(), result)) {
        case SSL_ERROR_WANT_READ:
            return {Wait::Read, {}, 0};
        case SSL_ERROR_WANT_WRITE:
            return {Wait::Write, {}, 0};
        case SSL_ERROR_ZERO_RETURN:
            // The peer's close_notify, or (see SSL_OP_IGNORE_UNEXPECTED_EOF) a TCP end without it.
            return failed(endOfStream ? boost::system::error_code(boost::asio::ssl::error::stream_truncated)
                                      : boost::system::error_code(boost::asio::error::eof));
        case SSL_ERROR_SSL:
            return failed(sslError(ERR_get_error()));
        case SSL_ERROR_SYSCALL:
            return failed(systemError());
        default:
            return failed(boost::asio::ssl::error::unexpected_result);
    }
}

boost::system::error_code TlsStream::systemError() {
    if (socketError != 0) {
        return {socketError, boost::system::system_category()};
    }
    if (const auto code = ERR_get_error(); code != 0) {
        return sslError(code);
    }
    return endOfStream ? boost::system::error_code(boost::asio::ssl::error::stream_truncated)
                       : boost::system::error_code(boost::asio::ssl::error::unspecified_system_error);
}

boost::system::error_code TlsStream::received(const boost::system::error_code& ec, std::size_t bytes) {
    receiving = false;
    boost::system::error_code failed;
    if (!ec) {
        inputBegin = 0;
        inputEnd = bytes;
        mayHaveInput = bytes == input.size();
    } else if (ec == boost::asio::error::eof) {
        endOfStream = true;
    } else if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor) {
        failed = ec;
    } else {
        inputError = ec.value();  // OpenSSL meets it at its next read, as it would from recv
    }
    if (parked) {
        boost::asio::post(socket.get_executor(),
                          [waiting = std::move(parked), failed]() mutable { waiting->resume(failed); });
    }
    return failed;
}

// The socket BIO. OpenSSL's own writes with write(), which raises SIGPIPE
// when the peer has gone; this one sends with MSG_NOSIGNAL. It reads the
// descriptor from the socket at each call, so a closed socket fails with
// EBADF instead of reaching a descriptor that has been reused.

const bio_method_st* TlsStream::socketMethod() {
    static const certificate::BioMethodPtr method = [] {
        certificate::BioMethodPtr made(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quenmark socket"));
        if (!made || BIO_meth_set_read(made.get(), &TlsStream::readSocket) != 1 ||
            BIO_meth_set_write(made.get(), &TlsStream::writeSocket) != 1 ||
            BIO_meth_set_ctrl(made.get(), &TlsStream::controlSocket) != 1) {
            throw std::runtime_error("TlsStream: could not create the socket BIO method");
        }
        return made;
    }();
    return method.get();
}

int TlsStream::readSocket(BIO* bio, char* data, int length) {
    auto& stream = *static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (length <= 0) {
        return 0;
    }
    if (stream.inputBegin != stream.inputEnd) {
        const auto size = std::min(static_cast<std::size_t>(length), stream.inputEnd - stream.inputBegin);
        std::memcpy(data, stream.input.data() + stream.inputBegin, size);
        stream.inputBegin += size;
        return static_cast<int>(size);
    }
    if (stream.inputError != 0) {
        stream.socketError = stream.inputError;
        return -1;
    }
    if (stream.endOfStream) {
        return 0;
    }
    if (!stream.mayHaveInput) {
        BIO_set_retry_read(bio);
        return -1;
    }
    ssize_t received = 0;
    do {
        received = ::recv(stream.socket.native_handle(), data, static_cast<std::size_t>(length), 0);
    } while (received < 0 && errno == EINTR);
    if (received > 0) {
        stream.mayHaveInput = received == length;
        return static_cast<int>(received);
    }
    if (received == 0) {
        stream.endOfStream = true;
        return 0;
    }
    if (wouldBlock(errno)) {
        stream.mayHaveInput = false;
        BIO_set_retry_read(bio);
    } else {
        stream.socketError = errno;
    }
    return -1;
}

int TlsStream::writeSocket(BIO* bio, const char* data, int length) {
    auto& stream = *static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (length <= 0) {
        return 0;
    }
    ssize_t sent = 0;
    do {
        sent = ::send(stream.socket.native_handle(), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
        return static_cast<int>(sent);
    }
    if (wouldBlock(errno)) {
        BIO_set_retry_write(bio);
    } else {
        stream.socketError = errno;
    }
    return -1;
}

long TlsStream::controlSocket(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;  // nothing is held back here
        case BIO_CTRL_EOF: {
            const auto& stream = *static_cast<const TlsStream*>(BIO_get_data(bio));
            return stream.endOfStream && stream.inputBegin == stream.inputEnd ? 1 : 0;
        }
        default:
            return 0;
    }
}

}  // namespace quenmark::transport
