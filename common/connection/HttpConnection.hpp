#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/connection/AsyncConnection.hpp"
#include "common/connection/BodyBudget.hpp"
#include "common/connection/DemaskingStreamBuf.hpp"
#include "common/connection/basic_framed_streambuf.hpp"
#include "common/http/HttpRequest.hpp"
#include "common/http/HttpResponse.hpp"

namespace quenmark::http {
class HttpProcessor;
}

namespace quenmark::transport {

class BodyBuffer;

/// The server side of HTTP/1.1 over an AsyncConnection. Once the transport is
/// up it reads a header block (bounded in size when read limits are on),
/// parses it, reads the body that Content-Length announces and hands request,
/// response and body to its HttpProcessor; then it writes the response and
/// reads the next request on the same connection, unless the request asks to
/// close ("Connection: close", or HTTP/1.0 without "Connection: keep-alive"):
/// then the response says so and the connection closes once it is written. A
/// header block over the limit gets 431, a body over the limit 413, a body
/// whose storage, growing as its bytes arrive, would take the bodies of all
/// connections past their shared budget 503, each followed by a lingering
/// close (the sending side ends, what the client still sends is read and
/// dropped until it ends its side, within bounds of time, then the connection
/// closes); a request that cannot be parsed, and any exception while a request
/// is handled, close without a reply. A client that ends its sending side gets
/// the responses still queued before the close. While the connection reads
/// requests, every wait on the client has a deadline, after which it closes
/// without a reply; the wait for the next request starts once the responses
/// so far have gone out. A processor can switch the connection to reading a
/// stream of chunks or WebSocket frames instead (upgradeToChunked,
/// upgradeToWebSocketAndGenerateResponse); each chunk or message fragment then
/// goes to a data callback, and no deadline waits on the client to send. In
/// every mode the connection stops reading while its write queue is over a
/// bound. While writes wait (reading stopped for them, a response going out,
/// the connection ending), the client must read: every completed write
/// restarts a deadline, and a client that reads nothing is closed when it runs
/// out. Everything runs on the connection's io_context. Abstract: a subclass
/// supplies prepareResponse.
class HttpConnection : public AsyncConnection {
public:
    /// What the next read is: request header blocks, chunks or WebSocket frames.
    enum class ReadMode : std::uint8_t { Http = 0, Chunked = 1, WebSocket = 2 };
    /// Where the WebSocket frame reader stands; it survives between reads.
    enum class WebSocketState : std::uint8_t {
        ReadHeader = 1,
        ReadLength16 = 2,
        ReadLength64 = 3,
        ReadMaskKey = 4,
        ReadPayload = 5
    };
    /// Gets each chunk or data frame: the connection's response, a stream over the unread data (a read past
    /// its end throws std::ios_base::failure) and the number of unread bytes. False: read nothing more.
    /// Runs on the connection's context; it must hold the connection weakly.
    using DataCallback = std::function<bool(http::HttpResponse&, std::istream&, std::size_t)>;

    /// Largest body the connection can frame; a larger Content-Length gets 413 even with read limits off.
    static constexpr std::uint32_t kMaxFramedBody = 0x7fffffff;
    /// Memory the write queue may keep (its records and their bytes) above which the connection reads nothing
    /// more until writes complete, so that a client that never reads cannot grow the queue without bound.
    static constexpr std::size_t kMaxQueuedResponseBytes = 256 * 1024;
    /// Time after an error reply's write at most before the connection closes anyway, while the client still
    /// sends.
    static constexpr std::chrono::seconds kMaxLingerTime{30};
    /// Time the lingering close waits for the client's next byte before it closes.
    static constexpr std::chrono::seconds kLingerIdleTime{5};
    /// Storage the input buffer may keep once a chunk or WebSocket payload has been handed on. Units of up to
    /// one read (64 KiB, the most Asio reads at once) leave at most one of them and the next read buffered,
    /// 128 KiB, which the storage's doubling growth makes at most 256 KiB; beyond that the storage grew for a
    /// larger unit buffered whole, and it goes back.
    static constexpr std::size_t kMaxKeptInputBytes = 256 * 1024;
    /// Time from the accept (when the start is posted, right after it) to the end of the TLS handshake, however
    /// late a busy context runs the posted start.
    static constexpr std::chrono::seconds kHandshakeDeadline{20};
    /// Time an open connection waits for the first byte of a request.
    static constexpr std::chrono::seconds kRequestDeadline{75};
    /// Time from the first byte of a header block to its end.
    static constexpr std::chrono::seconds kHeaderDeadline{30};
    /// Time a body being read may go without a byte.
    static constexpr std::chrono::seconds kBodyIdleDeadline{60};
    /// Time writes that wait may go without one of them completing: while reading is paused for them, while a
    /// response goes out before the wait for the next request, and before a connection that ends closes anyway.
    static constexpr std::chrono::seconds kDrainDeadline{30};

    /// The deadlines of one connection; tests shorten them.
    struct Deadlines {
        std::chrono::milliseconds handshake = kHandshakeDeadline;
        std::chrono::milliseconds request = kRequestDeadline;
        std::chrono::milliseconds header = kHeaderDeadline;
        std::chrono::milliseconds bodyIdle = kBodyIdleDeadline;
        std::chrono::milliseconds drain = kDrainDeadline;
        std::chrono::milliseconds linger = kMaxLingerTime;
        std::chrono::milliseconds lingerIdle = kLingerIdleTime;
    };
    /// Largest chunk in chunked mode; each chunk is buffered whole.
    static constexpr std::size_t kMaxChunkLength = 10485760;
    /// Longest chunk-size line, "\r\n" included; a longer one is not a chunk length.
    static constexpr std::size_t kMaxChunkSizeLine = 1024;

    /// Starts nothing; call init once the connection is owned by a shared_ptr, before the transport starts.
    HttpConnection(std::shared_ptr<Transport> transport, bool useReadLimits, std::size_t maxHeaderSize,
                   std::size_t maxPayloadSize, std::shared_ptr<http::HttpProcessor> processor);
    ~HttpConnection() override;

    /// Wires the base's signals and starts reading requests when the transport reports it is connected.
    void init() override;
    /// Disconnects every slot of connectedSignal.
    virtual void disconnectConnectedSlots();
    /// Switches reverse-proxy mode (the client address comes from X-Forwarded-For); any thread.
    virtual void setReverseProxy(bool on);
    /// True in reverse-proxy mode.
    virtual bool isReverseProxy() const;
    /// Asked in reverse-proxy mode before a request goes to the processor; false drops it. Default true.
    virtual bool acceptRequest(bool accept);
    /// Starts the next read of the current mode, at once when called on the connection's context.
    virtual void startReadHeader();
    /// Slot of connectedSignal: logs the client and reads the first request.
    virtual void start();
    /// Posts the transport's start; call it right after the accept, which the handshake deadline counts from.
    void postStartTransport(StartCallback callback) override;

    /// Replaces the deadlines (for tests); call before the transport starts.
    void setDeadlines(const Deadlines& replacement);
    /// Takes body memory from budget instead of the process-wide one (for tests); call before the transport starts.
    void setBodyBudget(std::shared_ptr<BodyBudget> budget);

    /// True when values holds an element equal to value (exact, case-sensitive).
    static bool containsValue(const std::vector<std::string>& values, const std::string& value);

    /// From within processRequest: after the response, read chunks ("<hex length>\r\n<data>\r\n") and hand
    /// each to onData, which must read at least one byte per call. request and response are not used.
    void upgradeToChunked(const http::HttpRequest& request, http::HttpResponse& response, DataCallback onData);
    /// True when the request's Transfer-Encoding list holds "chunked".
    static bool isChunked(const http::HttpRequest& request);

    /// From within processRequest (which then returns true): makes response the 101 handshake answer, then reads
    /// WebSocket frames and hands every text, binary and continuation payload to onData.
    void upgradeToWebSocketAndGenerateResponse(const http::HttpRequest& request, http::HttpResponse& response,
                                               DataCallback onData);
    /// True for a version 13 WebSocket upgrade request (exact, case-sensitive header values).
    static bool isWebsocketUpgrade(const http::HttpRequest& request);
    /// The Sec-WebSocket-Accept value for the request's Sec-WebSocket-Key.
    static std::string computeWebSocketAccept(const http::HttpRequest& request);
    /// Writes a close frame carrying status.
    static void writeWebSocketCloseFrame(std::ostream& out, std::uint16_t status);
    /// Writes a close frame whose payload is the next length bytes of payload.
    static void writeWebSocketCloseFrameWithPayload(std::istream& payload, std::uint64_t length, std::ostream& out);
    /// Writes a pong frame whose payload is the next length bytes of payload.
    static void writeWebSocketPongFrame(std::istream& payload, std::uint64_t length, std::ostream& out);
    /// Writes the header of a binary frame of length bytes; the caller appends the payload.
    static void writeWebSocketBinaryFrameHeader(std::ostream& out, std::uint64_t length);
    /// value with its byte order reversed.
    static std::uint64_t byteSwap64(std::uint64_t value);

protected:
    /// Completion of a header read: answers 431, or parses the block and reads its body.
    virtual void handle_httpRequest(const boost::system::error_code& ec, std::size_t bytesTransferred);
    /// Reads the next header block.
    virtual void readHeader();
    /// Reads the rest of a body of length bytes.
    virtual void readBody(std::size_t length);
    /// Completion of a body read: runs the processor and writes its response.
    virtual void handle_httpRequestBody(const boost::system::error_code& ec, std::size_t bytesTransferred,
                                        std::size_t bodyLength);
    /// Hook called for every request that gets a regular response and for one that cannot be parsed.
    virtual bool onRequestServed(bool success, const std::string& protocol, const std::string& statusText,
                                 const std::string& uri, const std::string& userName, const std::string& remoteIp,
                                 const std::string& country);
    /// Hook called for every response just before it is serialised, error responses included.
    virtual void prepareResponse(http::HttpResponse& response) = 0;
    /// Reads the next chunk-size line.
    virtual void readChunkHeader();
    /// Completion of a chunk-size line: checks the length and reads the chunk.
    virtual void handle_chunkedHeader(const boost::system::error_code& ec, std::size_t bytesTransferred);
    /// Reads the rest of a chunk of length bytes and the two bytes after it, read by read.
    virtual void readChunkData(std::size_t length);
    /// Completion of a chunk: hands it to the data callback and reads the next chunk-size line.
    virtual void handle_chunkedData(const boost::system::error_code& ec, std::size_t bytesTransferred,
                                    std::size_t length);
    /// Handles the whole frames left buffered when reading paused for the write queue; otherwise reads at least
    /// one more byte of WebSocket frames.
    virtual void readWebsocketData();
    /// Completion of a WebSocket read: handles the whole frames buffered, one at a time while the write queue
    /// is within its bound, then reads on.
    void handle_websocketData(const boost::system::error_code& ec, std::size_t bytesTransferred);
    /// Arms the TLS handshake deadline, counted from when the start was posted, and starts the transport, which
    /// does no more of its handshake once the deadline has passed.
    void startTransport(StartCallback callback) override;
    /// Ends the deadline, gives the body memory back and closes the connection (AsyncConnection::close).
    void close(std::string reason) override;
    /// Reads on once the write queue has come down to the bound, when reading was paused for it; otherwise
    /// restarts the deadline of the writes that wait.
    void onWriteCompleted(const boost::system::error_code& ec) override;
    /// In WebSocket mode sends a close frame (status 1000) first, unless one has gone out; then close, at the
    /// latest when the drain deadline runs out.
    void closeGracefully(std::string reason) override;
    /// Writes an empty "text/plain" response with status. With close, once it has been written, the connection
    /// ends its sending side, drops what the client still sends (bounded) and closes with closeReason; without,
    /// it reads the next request.
    void sendError(std::uint16_t status, const std::shared_ptr<authentication::AuthInfo>& authInfo, bool close,
                   const std::string& closeReason);

private:
    /// What the one timer of the connection waits for.
    enum class Deadline { None, Handshake, Request, Header, Body, Send, Drain, Linger };

    struct HeaderScan {
        std::size_t size = 0;     // bytes of the header block examined so far
        unsigned terminator = 0;  // bytes of "\r\n\r\n" matched at the end of them
    };

    /// Why a connection ends whose body, chunk or WebSocket payload would take the body budget past its limit.
    static constexpr char kBodyBudgetExhausted[] = "Body memory budget exhausted!";

    /// What the frame reader made of the buffered bytes.
    enum class FrameProgress { NeedMore, Advanced, Ready, Failed };

    /// The log lines of a handler whose body threw.
    struct ThrowTexts {
        enum class Level { Trace, Error };
        const char* caught;   // ERROR, followed by what() and a closing quote
        Level unknownLevel;   // of the line for an exception that is not a std::exception
        const char* unknown;  // that line
    };

    /// Runs a handler's body. An exception that escapes it is logged with texts and ends the connection
    /// through errorSignal with what(), or "unknown exception": no exception leaves a completion handler.
    template <typename Body>
    void closeOnThrow(const ThrowTexts& texts, const Body& body) {
        try {
            body();
        } catch (const std::exception& e) {
            closeAfterThrow(texts, e.what());
        } catch (...) {
            closeAfterThrow(texts, nullptr);
        }
    }
    // what is null for an exception that is not a std::exception.
    void closeAfterThrow(const ThrowTexts& texts, const char* what);

    std::pair<MatchIterator, bool> matchHeaderEnd(MatchIterator begin, MatchIterator end, std::size_t limit);
    std::optional<std::size_t> scanHeaderEnd(const char* data, std::size_t size);
    void onReadFailed(const boost::system::error_code& ec, const std::string& context);
    void handleHeaderBlock();
    bool parseHeaderBlock();
    void readBodyPart(std::size_t length);
    bool growBody(std::size_t length, std::size_t atLeast);
    bool takeBodyMemory(std::size_t bytes, std::size_t length);
    bool reserveBodyMemory(std::size_t bytes);
    bool holdInputFor(const char* what, std::size_t held, std::uint64_t length);
    void warnBodyBudgetExhausted(const char* what, std::uint64_t length) const;
    void onBodyPart(const boost::system::error_code& ec, std::size_t bytesTransferred, std::size_t length);
    void handleRequestBody(std::size_t bodyLength);
    std::streambuf& beginBody(std::size_t bodyLength);
    void finishBody();
    bool admitForwardedRequest();
    bool asksToClose() const;
    void writeResponse();
    void readNextRequest();
    void replaceRequest();
    void closeAfterWrites(const std::string& closeReason, bool linger);
    void onWritesDrained(const boost::system::error_code& ec, const std::string& closeReason, bool linger);
    void onErrorReplyWritten(const boost::system::error_code& ec, const std::string& closeReason);
    void lingerBeforeClose(const std::string& closeReason);
    void discardInput(const std::string& closeReason);
    void onInputDiscarded(const boost::system::error_code& ec, std::size_t bytesTransferred,
                          const std::string& closeReason);
    void endLinger(const std::string& closeReason);
    void restartLingerDeadline();
    void restartWriteDeadline();
    void armDeadline(Deadline next,
                     boost::asio::steady_timer::time_point from = boost::asio::steady_timer::clock_type::now());
    void armDeadlineAt(Deadline next, boost::asio::steady_timer::time_point at);
    void waitForDeadline();
    // Ends the deadline; the pending wait stays and finds nothing to do.
    void cancelDeadline();
    // Ends the deadline and its wait, which holds the connection: for when no deadline follows soon.
    void stopDeadlineTimer();
    void onDeadline(const boost::system::error_code& ec);
    void closeAtDeadline(Deadline expired);
    void onStartFailed();
    std::chrono::milliseconds durationOf(Deadline which) const;
    static const char* nameOf(Deadline which);
    int takeChunkLength(std::size_t lineLength);
    void endChunked(const std::string& reason);
    void onChunkPart(const boost::system::error_code& ec, std::size_t bytesTransferred, std::size_t length);
    void deliverChunk(std::size_t length);
    void releaseGrownInput();
    void handleFrames();
    void readFrames();
    FrameProgress advanceFrameReader();
    FrameProgress nextState(WebSocketState next);
    FrameProgress readFrameStart();
    FrameProgress readExtendedLength(std::size_t size);
    FrameProgress afterLength();
    FrameProgress readPayload();
    bool takeFrameBytes(std::size_t count, std::uint8_t* to);
    bool trackFragments();
    std::optional<bool> handleFrame();
    std::optional<bool> dispatchFrame(std::istream& payload);
    void echoClose(std::istream& payload);
    std::uint64_t maxWebSocketPayload() const;
    std::shared_ptr<HttpConnection> self();

    using InputBuffer = basic_framed_streambuf<std::allocator<char>>;

    std::atomic<ReadMode> mode{ReadMode::Http};
    // Replaced, between reads, to give back storage that grew for a chunk or payload: Asio's has no shrink.
    std::unique_ptr<InputBuffer> input;
    std::istream headerStream;  // over input; made once, as a stream costs more to make than a parse
    std::istream bodyStream;    // over the body of the request being served
    DemaskingStreamBuf demaskingBuffer;
    std::shared_ptr<http::HttpProcessor> processor;
    http::HttpRequest request;
    std::atomic<bool> headerTooLarge{false};
    http::HttpResponse response;
    bool responseIsReset = false;  // reset after its write and untouched since: the next request needs no reset
    std::atomic<bool> reverseProxy{false};
    WebSocketState wsState = WebSocketState::ReadHeader;
    bool wsFin = true;
    bool wsMasked = true;
    std::uint8_t wsOpcode = 0;
    std::uint8_t wsFragmentedOpcode = 0;  // opcode of the fragmented message in flight, 0 when none
    std::uint64_t wsPayloadLength = 0;
    DemaskingStreamBuf::MaskKey wsMaskKey{};
    bool wsStopped = false;      // the close frame answering the peer's close has been written
    bool wsCloseQueued = false;  // a close frame is queued: frames read after it are ignored
    bool wsFramesWait = false;   // whole frames wait in input until the write queue has come down to its bound
    const bool useReadLimits;
    const std::size_t maxHeaderSize;
    const std::size_t maxPayloadSize;
    DataCallback dataCallback;
    HeaderScan headerScan;
    std::shared_ptr<BodyBudget> bodyBudget;
    BodyBudget::Reservation bodyMemory;  // the current body, chunk or WebSocket payload, until it has been handed on
    std::unique_ptr<BodyBuffer> body;    // a body that did not come whole with its header block
    bool readingPaused = false;          // until the write queue keeps no more than kMaxQueuedResponseBytes
    Deadlines deadlines;
    boost::asio::steady_timer::time_point startPostedAt;  // set on the accepting thread, read once the start runs
    boost::asio::steady_timer deadlineTimer;
    Deadline deadline = Deadline::None;
    boost::asio::steady_timer::time_point deadlineAt;
    unsigned deadlineWaits = 0;  // waits started whose handler has not run yet
    bool lingering = false;
    boost::asio::steady_timer::time_point lingerEndsAt;  // however steadily the client still sends
    std::string lingerReason;
};

}  // namespace quenmark::transport
