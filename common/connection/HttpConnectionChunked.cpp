// Chunked mode of HttpConnection: after upgradeToChunked the connection reads
// "<hex length>\r\n", the chunk and two more bytes, hands the chunk to the
// data callback in place and reads the next chunk-size line, until the
// callback says stop or an error closes the connection. A chunk of length 0,
// a chunk-size line that is no length or is over the limit, and the end of
// the client's stream end the connection once what was written has gone out.

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <array>
#include <istream>
#include <limits>

#include "common/connection/HttpConnection.hpp"

namespace quenmark::transport {

namespace {

log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("Connection");
    return instance;
}

constexpr char kConversionError[] = "Error converting hex chunk length to int!";
constexpr char kZeroLength[] = "received chunk length of 0, stopping connection!";
constexpr char kNothingRead[] = "The chunk callback read nothing of its chunk. Shutting down!";
constexpr std::size_t kChunkTrailer = 2;  // the "\r\n" after the data, skipped unexamined

// The value of each byte as a hex digit, -1 for every other byte.
constexpr std::array<int, 256> hexDigits() {
    std::array<int, 256> digits{};
    for (int c = 0; c < 256; ++c) {
        digits[c] = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : -1;
    }
    return digits;
}

// -1 unless the count bytes are hex digits of a value below 2^31; an empty
// line gives 0. Leading zeros are allowed; a ninth significant digit is too
// many.
int parseHexLength(const char* data, std::size_t count) {
    static constexpr auto digits = hexDigits();
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int digit = digits[static_cast<unsigned char>(data[i])];
        if (digit < 0 || value > 0x0fffffffU) {
            return -1;
        }
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value > static_cast<std::uint32_t>((std::numeric_limits<int>::max)()) ? -1 : static_cast<int>(value);
}

}  // namespace

void HttpConnection::upgradeToChunked(const http::HttpRequest& /*request*/, http::HttpResponse& /*response*/,
                                      DataCallback onData) {
    mode.exchange(ReadMode::Chunked);
    dataCallback = std::move(onData);
    LOG4CPLUS_DEBUG(logger(), getLogPrefix() << "Switching connection to 'chunked' transfer.");
}

bool HttpConnection::isChunked(const http::HttpRequest& request) {
    return containsValue(request.getTransferEncodingList(), "chunked");
}

void HttpConnection::readChunkHeader() {
    // A line that does not end within kMaxChunkSizeLine bytes ends the read there; it is no chunk length.
    MatchCondition lineEnd = [scanned = std::size_t{0}, afterCr = false](MatchIterator begin,
                                                                         MatchIterator end) mutable {
        for (auto it = begin; it != end; ++it) {
            ++scanned;
            if ((afterCr && *it == '\n') || scanned >= kMaxChunkSizeLine) {
                return std::make_pair(++it, true);
            }
            afterCr = *it == '\r';
        }
        return std::make_pair(end, false);
    };
    async_read_until(*input, std::move(lineEnd), [me = self()](const boost::system::error_code& ec, std::size_t n) {
        me->handle_chunkedHeader(ec, n);
    });
}

void HttpConnection::handle_chunkedHeader(const boost::system::error_code& ec, std::size_t bytesTransferred) {
    clearReadPending();
    if (ec) {
        onReadFailed(ec, "Connection::handle_chunkedHeader");
        return;
    }
    const int length = takeChunkLength(bytesTransferred);
    if (length < 0) {
        endChunked(kConversionError);
    } else if (length == 0) {
        endChunked(kZeroLength);
    } else if (static_cast<std::size_t>(length) > kMaxChunkLength) {
        LOG4CPLUS_ERROR(logger(), getLogPrefix() << "Length of the chunk seems odd, length received is " << length
                                                 << ". Stopping connection");
        closeAfterWrites("Length of the chunk seems odd", false);
    } else {
        readChunkData(static_cast<std::size_t>(length));
    }
}

// Parses and consumes the chunk-size line of lineLength bytes; -1 when it is no length.
int HttpConnection::takeChunkLength(std::size_t lineLength) {
    const char* const line = static_cast<const char*>(input->data().data());
    const bool complete = lineLength >= 2 && line[lineLength - 2] == '\r' && line[lineLength - 1] == '\n';
    const int length = complete ? parseHexLength(line, lineLength - 2) : -1;
    input->consume(lineLength);
    return length;
}

// The stream ends here, as a request cycle does: what the callback has
// written so far still goes out before the close.
void HttpConnection::endChunked(const std::string& reason) {
    LOG4CPLUS_ERROR(logger(), getLogPrefix() << reason);
    closeAfterWrites(reason, false);
}

// The stream ends as for a chunk over the limit when the body budget has no
// room for what has arrived of the chunk.
void HttpConnection::readChunkData(std::size_t length) {
    const std::size_t needed = length + kChunkTrailer;
    const std::size_t buffered = input->size();
    if (!holdInputFor("chunk", std::min(buffered, length), length)) {
        closeAfterWrites(kBodyBudgetExhausted, false);
        return;
    }
    if (buffered >= needed) {
        handle_chunkedData(boost::system::error_code(), needed, length);
        return;
    }
    // Read by read, so that what is held takes from the budget as it arrives.
    async_read_some(*input, [me = self(), length](const boost::system::error_code& ec, std::size_t n) {
        me->onChunkPart(ec, n, length);
    });
}

void HttpConnection::onChunkPart(const boost::system::error_code& ec, std::size_t bytesTransferred,
                                 std::size_t length) {
    if (ec) {
        handle_chunkedData(ec, bytesTransferred, length);
        return;
    }
    clearReadPending();
    readChunkData(length);
}

void HttpConnection::handle_chunkedData(const boost::system::error_code& ec, std::size_t /*bytesTransferred*/,
                                        std::size_t length) {
    clearReadPending();
    if (ec) {
        onReadFailed(ec, "Connection::handle_chunkedData");
        return;
    }
    closeOnThrow({"Caught exception while processing chunked transfer. Shutting down! Error was: '",
                  ThrowTexts::Level::Error, "Caught exception while processing chunked transfer. Shutting down!"},
                 [this, length] { deliverChunk(length); });
}

// Hands the chunk to the callback until it has read all of it; a call that
// reads nothing would never end, so it ends the connection instead.
void HttpConnection::deliverChunk(std::size_t length) {
    bool more = false;
    std::size_t rest = length;
    while (rest > 0 && dataCallback) {
        input->beginFrame(rest);
        std::istream chunk(input.get());
        chunk.exceptions(std::ios_base::failbit);
        more = dataCallback(response, chunk, rest);
        const auto left = static_cast<std::size_t>(std::max<std::streamsize>(input->in_avail(), 0));
        input->resetFrame();
        if (left == rest) {
            LOG4CPLUS_ERROR(logger(), getLogPrefix() << kNothingRead);
            errorSignal(kNothingRead);
            return;
        }
        rest = left;
    }
    input->consume(rest + kChunkTrailer);
    bodyMemory.release();
    releaseGrownInput();
    if (more) {
        readNextRequest();
    }
}

}  // namespace quenmark::transport
