// WebSocket mode of HttpConnection (RFC 6455, version 13): after the 101
// answer the connection reads frames, each in any number of pieces, hands
// text, binary and continuation payloads to the data callback, answers a ping
// with a pong and a close with a close, and ignores a pong. Closing on its
// own, the connection sends a close frame with status 1000 first.

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/endian/conversion.hpp>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "common/connection/HttpConnection.hpp"
#include "common/utils/StringUtils.hpp"

namespace quenmark::transport {

namespace {

log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("Connection");
    return instance;
}

constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::uint8_t kFinBit = 0x80;
constexpr std::uint8_t kOpcodeBits = 0x0f;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLengthBits = 0x7f;
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;
constexpr std::uint16_t kNormalClosure = 1000;

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// The first byte, then the length in its shortest form, big-endian.
void writeFrameHeader(std::ostream& out, std::uint8_t first, std::uint64_t length) {
    out.put(static_cast<char>(first));
    int lengthBytes = 0;
    if (length < kLength16) {
        out.put(static_cast<char>(length));
    } else if (length <= 0xffff) {
        out.put(static_cast<char>(kLength16));
        lengthBytes = 2;
    } else {
        out.put(static_cast<char>(kLength64));
        lengthBytes = 8;
    }
    for (int shift = 8 * (lengthBytes - 1); shift >= 0; shift -= 8) {
        out.put(static_cast<char>((length >> shift) & 0xff));
    }
}

// Copies exactly length bytes; a payload that ends sooner throws (failbit).
void copyPayload(std::istream& payload, std::uint64_t length, std::ostream& out) {
    std::array<char, 4096> block;
    while (length > 0) {
        const auto step = static_cast<std::streamsize>(std::min<std::uint64_t>(length, block.size()));
        payload.read(block.data(), step);
        out.write(block.data(), step);
        length -= static_cast<std::uint64_t>(step);
    }
}

}  // namespace

// The handshake

void HttpConnection::upgradeToWebSocketAndGenerateResponse(const http::HttpRequest& request,
                                                           http::HttpResponse& response, DataCallback onData) {
    response.reset();
    response.setContentType("");
    response.setCharset("");
    response.setStatusCode(101);
    response.setConnection("Upgrade");
    response.setUpgrade("websocket");
    response.setSecWebSocketAccept(computeWebSocketAccept(request));
    response.setSecWebSocketVersion("13");
    response.setSecWebSocketProtocol(request.getSecWebSocketProtocol());
    response.setSendContentLength(false);
    mode.exchange(ReadMode::WebSocket);
    dataCallback = std::move(onData);
    LOG4CPLUS_DEBUG(logger(), getLogPrefix() << "Switching connection to 'websocket' transfer.");
}

bool HttpConnection::isWebsocketUpgrade(const http::HttpRequest& request) {
    return containsValue(request.getUpgradeList(), "websocket") &&
           containsValue(request.getConnectionList(), "Upgrade") && !request.getSecWebSocketKey().empty() &&
           containsValue(request.getSecWebSocketVersionList(), "13");
}

std::string HttpConnection::computeWebSocketAccept(const http::HttpRequest& request) {
    const std::string text = request.getSecWebSocketKey() + kAcceptGuid;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("Computing the SHA-1 digest of the WebSocket key failed");
    }
    return utils::base64Encode(std::string(reinterpret_cast<const char*>(digest.data()), size));
}

// Reading frames

void HttpConnection::readWebsocketData() {
    if (wsFramesWait) {
        // The frames that arrived before reading paused come before any more is read.
        wsFramesWait = false;
        handleFrames();
        return;
    }
    async_read_some(
        *input, [me = self()](const boost::system::error_code& ec, std::size_t n) { me->handle_websocketData(ec, n); });
}

void HttpConnection::handle_websocketData(const boost::system::error_code& ec, std::size_t /*bytesTransferred*/) {
    clearReadPending();
    if (ec) {
        printError(ec, "handle_websocketData: Error reading chunked headers!");
        errorSignal(ec.message());
        return;
    }
    handleFrames();
}

void HttpConnection::handleFrames() {
    closeOnThrow({"Caught exception while processing websocket transfer. Shutting down! Error was: '",
                  ThrowTexts::Level::Error, "Caught exception while processing websocket transfer. Shutting down!"},
                 [this] { readFrames(); });
}

// Handles the whole frames buffered, one after the other, then reads more
// unless the last frame said stop. One read can hold thousands of small
// frames, each of which may be answered: while the write queue is over its
// bound, the rest wait and reading pauses, frame by frame. Once a close
// frame is queued nothing more is handled, so that no pong follows it.
void HttpConnection::readFrames() {
    bool goOn = true;  // after a pause, the frame that waited is handled first and decides anew
    while (!wsCloseQueued) {
        const FrameProgress progress = advanceFrameReader();
        if (progress == FrameProgress::Failed) {
            return;
        }
        if (progress == FrameProgress::NeedMore) {
            if (goOn) {
                readNextRequest();
            }
            return;
        }
        if (queuedWriteBytes() > kMaxQueuedResponseBytes) {
            wsFramesWait = true;
            readNextRequest();  // pauses reading, for the same bound, until writes complete
            return;
        }
        const auto next = handleFrame();
        if (!next) {
            return;
        }
        goOn = *next;
    }
}

// Moves through the frame's parts as far as the buffered bytes go.
HttpConnection::FrameProgress HttpConnection::advanceFrameReader() {
    for (;;) {
        FrameProgress progress = FrameProgress::Failed;
        switch (wsState) {
            case WebSocketState::ReadHeader:
                progress = readFrameStart();
                break;
            case WebSocketState::ReadLength16:
                progress = readExtendedLength(2);
                break;
            case WebSocketState::ReadLength64:
                progress = readExtendedLength(8);
                break;
            case WebSocketState::ReadMaskKey:
                progress = takeFrameBytes(wsMaskKey.size(), wsMaskKey.data()) ? nextState(WebSocketState::ReadPayload)
                                                                              : FrameProgress::NeedMore;
                break;
            case WebSocketState::ReadPayload:
                return readPayload();
            default:
                LOG4CPLUS_ERROR(logger(), getLogPrefix()
                                              << "Should never reach that, mix-up in the websocket state machine ?");
                return FrameProgress::Failed;
        }
        if (progress != FrameProgress::Advanced) {
            return progress;
        }
    }
}

HttpConnection::FrameProgress HttpConnection::nextState(WebSocketState next) {
    wsState = next;
    return FrameProgress::Advanced;
}

HttpConnection::FrameProgress HttpConnection::readFrameStart() {
    std::array<std::uint8_t, 2> head{};
    if (!takeFrameBytes(head.size(), head.data())) {
        return FrameProgress::NeedMore;
    }
    wsFin = (head[0] & kFinBit) != 0;
    wsOpcode = head[0] & kOpcodeBits;
    wsMasked = (head[1] & kMaskBit) != 0;
    const std::uint8_t code = head[1] & kLengthBits;
    if (code == kLength16) {
        return nextState(WebSocketState::ReadLength16);
    }
    if (code == kLength64) {
        return nextState(WebSocketState::ReadLength64);
    }
    wsPayloadLength = code;
    return afterLength();
}

HttpConnection::FrameProgress HttpConnection::readExtendedLength(std::size_t size) {
    std::array<std::uint8_t, sizeof(std::uint64_t)> bytes{};
    if (!takeFrameBytes(size, bytes.data())) {
        return FrameProgress::NeedMore;
    }
    if (size == 2) {
        wsPayloadLength = static_cast<std::uint64_t>(bytes[0]) << 8 | bytes[1];
    } else {
        std::uint64_t received = 0;
        std::memcpy(&received, bytes.data(), sizeof received);
        wsPayloadLength =
            boost::endian::order::native == boost::endian::order::little ? byteSwap64(received) : received;
    }
    return afterLength();
}

// A payload over the limit (which also catches a 64-bit length with its top
// bit set) is never buffered: the connection closes instead.
HttpConnection::FrameProgress HttpConnection::afterLength() {
    const std::uint64_t limit = maxWebSocketPayload();
    if (wsPayloadLength > limit) {
        LOG4CPLUS_ERROR(logger(), getLogPrefix() << "Websocket: announced payload length " << wsPayloadLength
                                                 << " exceeds the limit of " << limit << "! Closing connection!");
        errorSignal("Websocket payload too long");
        return FrameProgress::Failed;
    }
    return nextState(wsMasked ? WebSocketState::ReadMaskKey : WebSocketState::ReadPayload);
}

// A payload is buffered whole before it is handled: what has arrived of it
// takes from the body budget, and when that has no room the connection ends
// as for a payload over the limit.
HttpConnection::FrameProgress HttpConnection::readPayload() {
    const std::size_t buffered = input->size();
    const auto held = static_cast<std::size_t>(std::min<std::uint64_t>(buffered, wsPayloadLength));
    if (!holdInputFor("WebSocket payload", held, wsPayloadLength)) {
        errorSignal(kBodyBudgetExhausted);
        return FrameProgress::Failed;
    }
    return buffered >= wsPayloadLength ? FrameProgress::Ready : FrameProgress::NeedMore;
}

std::uint64_t HttpConnection::maxWebSocketPayload() const {
    return useReadLimits ? std::min<std::uint64_t>(maxPayloadSize, kMaxFramedBody) : kMaxFramedBody;
}

bool HttpConnection::takeFrameBytes(std::size_t count, std::uint8_t* to) {
    if (input->size() < count) {
        return false;
    }
    input->sgetn(reinterpret_cast<char*>(to), static_cast<std::streamsize>(count));
    return true;
}

// Handling a whole frame

// Whether to read on after the frame; nothing when the connection stops.
std::optional<bool> HttpConnection::handleFrame() {
    if (!trackFragments()) {
        return std::nullopt;
    }
    input->beginFrame(wsPayloadLength);
    demaskingBuffer.attach(*input, wsMasked ? wsMaskKey : DemaskingStreamBuf::MaskKey{});
    std::istream payload(&demaskingBuffer);
    payload.exceptions(std::ios_base::failbit);
    const auto next = dispatchFrame(payload);
    // Skip what the callback or the writers left of the payload.
    const auto rest = std::max<std::streamsize>(input->in_avail(), 0);
    input->resetFrame();
    input->consume(static_cast<std::size_t>(rest));
    demaskingBuffer.detach();
    bodyMemory.release();
    releaseGrownInput();
    wsState = WebSocketState::ReadHeader;
    return next;
}

// An opening fragment (FIN clear, opcode not 0) starts a message, the final
// continuation ends it; a second opening fragment while one is in flight is
// an error.
bool HttpConnection::trackFragments() {
    if (wsFin && wsOpcode == kContinuation) {
        wsFragmentedOpcode = 0;
    } else if (!wsFin && wsOpcode != kContinuation) {
        if (wsFragmentedOpcode != 0) {
            LOG4CPLUS_ERROR(logger(), getLogPrefix()
                                          << "Websocket: received an opening fragment but a fragmented "
                                             "message was already in flight! Opcode received was '"
                                          << static_cast<int>(wsOpcode) << "' while fragmented opcode was '"
                                          << static_cast<int>(wsFragmentedOpcode) << "' Closing connection!");
            errorSignal("Websocket error");
            return false;
        }
        wsFragmentedOpcode = wsOpcode;
    }
    return true;
}

std::optional<bool> HttpConnection::dispatchFrame(std::istream& payload) {
    switch (wsOpcode) {
        case kContinuation:
        case kText:
        case kBinary:
            return dataCallback ? dataCallback(response, payload, static_cast<std::size_t>(wsPayloadLength)) : false;
        case kClose:
            echoClose(payload);
            return std::nullopt;
        case kPing: {
            std::ostringstream pong;
            writeWebSocketPongFrame(payload, wsPayloadLength, pong);
            write(pong.str(), 0, {});
            return true;
        }
        case kPong:
            return true;
        default:
            LOG4CPLUS_ERROR(logger(), getLogPrefix() << "Websocket: unknown opcode '" << static_cast<int>(wsOpcode)
                                                     << "' received! Closing connection!");
            errorSignal("Websocket unknown opcode");
            return std::nullopt;
    }
}

// The peer closes first: its status and reason go back unchanged, and once
// the echo is out the connection closes with an empty reason. A peer that
// does not read gets the drain deadline for it.
void HttpConnection::echoClose(std::istream& payload) {
    std::ostringstream echo;
    writeWebSocketCloseFrameWithPayload(payload, wsPayloadLength, echo);
    wsCloseQueued = true;
    armDeadline(Deadline::Drain);
    write(echo.str(), 0, [weak = weak_from_this()](const boost::system::error_code&, std::size_t) {
        if (const auto me = std::static_pointer_cast<HttpConnection>(weak.lock())) {
            me->wsStopped = true;
            me->errorSignal("");
        }
    });
}

// Closing

void HttpConnection::closeGracefully(std::string reason) {
    if (mode != ReadMode::WebSocket || wsStopped || wsCloseQueued) {
        close(std::move(reason));
        return;
    }
    std::ostringstream frame;
    writeWebSocketCloseFrame(frame, kNormalClosure);
    wsCloseQueued = true;
    // Nothing more is read, and the frame queued behind writes a peer does not read gets the drain deadline.
    // The connection does not wait for the peer's answer to its close frame.
    readingPaused = false;
    armDeadline(Deadline::Drain);
    write(frame.str(), 0,
          [weak = weak_from_this(), reason = std::move(reason)](const boost::system::error_code&, std::size_t) {
              if (const auto me = std::static_pointer_cast<HttpConnection>(weak.lock())) {
                  me->close(reason);
              }
          });
}

// Frame writers

void HttpConnection::writeWebSocketCloseFrame(std::ostream& out, std::uint16_t status) {
    writeFrameHeader(out, kFinBit | kClose, 2);
    out.put(static_cast<char>(status >> 8));
    out.put(static_cast<char>(status & 0xff));
}

void HttpConnection::writeWebSocketCloseFrameWithPayload(std::istream& payload, std::uint64_t length,
                                                         std::ostream& out) {
    writeFrameHeader(out, kFinBit | kClose, length);
    copyPayload(payload, length, out);
}

void HttpConnection::writeWebSocketPongFrame(std::istream& payload, std::uint64_t length, std::ostream& out) {
    writeFrameHeader(out, kFinBit | kPong, length);
    copyPayload(payload, length, out);
}

void HttpConnection::writeWebSocketBinaryFrameHeader(std::ostream& out, std::uint64_t length) {
    writeFrameHeader(out, kFinBit | kBinary, length);
}

std::uint64_t HttpConnection::byteSwap64(std::uint64_t value) { return boost::endian::endian_reverse(value); }

}  // namespace quenmark::transport
