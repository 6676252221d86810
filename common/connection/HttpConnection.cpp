#include "common/connection/HttpConnection.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <istream>
#include <limits>
#include <utility>

#include "common/connection/AuthInfo.hpp"
#include "common/connection/BodyBuffer.hpp"
#include "common/connection/HttpProcessor.hpp"
#include "common/http/HttpParser.hpp"
#include "common/platform/ControlCharacters.hpp"
#include "common/utils/HttpParsingException.hpp"
#include "common/utils/QuenmarkException.hpp"

namespace quenmark::transport {

namespace {

log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("Connection");
    return instance;
}

constexpr char kHeaderEnd[] = "\r\n\r\n";
constexpr unsigned kHeaderEndLength = 4;
// One read of input dropped while lingering: the most one TLS record carries.
constexpr std::size_t kDiscardChunk = 16 * 1024;

using Clock = boost::asio::steady_timer::clock_type;

// Points stream at buffer with the state and format of a new stream.
void rebind(std::istream& stream, std::streambuf& buffer) {
    stream.rdbuf(&buffer);
    stream.flags(std::ios_base::skipws | std::ios_base::dec);
    stream.width(0);
    stream.precision(6);
    stream.exceptions(std::ios_base::failbit);
}

// How much of "\r\n\r\n" is matched after c, given matched bytes of it before.
unsigned advanceHeaderEnd(unsigned matched, char c) {
    if (c == kHeaderEnd[matched]) {
        return matched + 1;
    }
    return c == '\r' ? 1 : 0;
}

}  // namespace

HttpConnection::HttpConnection(std::shared_ptr<Transport> transport, bool useReadLimitsIn, std::size_t maxHeaderSizeIn,
                               std::size_t maxPayloadSizeIn, std::shared_ptr<http::HttpProcessor> processorIn)
    : AsyncConnection(std::move(transport)),
      input(std::make_unique<InputBuffer>()),
      headerStream(input.get()),
      bodyStream(nullptr),
      processor(std::move(processorIn)),
      request(getAuthInfo()),
      response(getAuthInfo(), 200, "text/plain", ""),
      useReadLimits(useReadLimitsIn),
      maxHeaderSize(maxHeaderSizeIn),
      maxPayloadSize(maxPayloadSizeIn),
      bodyBudget(BodyBudget::processWide()),
      deadlineTimer(*getIOService()) {
    // input reserves nothing here: it grows as a header block arrives, so an
    // idle connection holds no room for one.
}

HttpConnection::~HttpConnection() { processor.reset(); }

std::shared_ptr<HttpConnection> HttpConnection::self() {
    return std::static_pointer_cast<HttpConnection>(shared_from_this());
}

void HttpConnection::init() {
    AsyncConnection::init();
    const auto me = self();
    connectedSignal.connect(decltype(connectedSignal)::slot_type(&HttpConnection::start, me.get()).track_foreign(me));
}

void HttpConnection::disconnectConnectedSlots() { connectedSignal.disconnect_all_slots(); }

void HttpConnection::setDeadlines(const Deadlines& replacement) { deadlines = replacement; }

void HttpConnection::setBodyBudget(std::shared_ptr<BodyBudget> budget) { bodyBudget = std::move(budget); }

void HttpConnection::setReverseProxy(bool on) { reverseProxy = on; }

bool HttpConnection::isReverseProxy() const { return reverseProxy; }

bool HttpConnection::acceptRequest(bool /*accept*/) { return true; }

bool HttpConnection::onRequestServed(bool /*success*/, const std::string& /*protocol*/,
                                     const std::string& /*statusText*/, const std::string& /*uri*/,
                                     const std::string& /*userName*/, const std::string& /*remoteIp*/,
                                     const std::string& /*country*/) {
    return true;
}

bool HttpConnection::containsValue(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

void HttpConnection::postStartTransport(StartCallback callback) {
    startPostedAt = Clock::now();
    AsyncConnection::postStartTransport(std::move(callback));
}

void HttpConnection::startTransport(StartCallback callback) {
    armDeadline(Deadline::Handshake, startPostedAt);
    setTransportStartDeadline(deadlineAt);
    AsyncConnection::startTransport(
        [me = self(), callback = std::move(callback)](bool ok, const boost::system::error_code& ec) {
            if (!ok) {
                me->onStartFailed();
            }
            if (callback) {
                callback(ok, ec);
            }
        });
}

// A transport past the handshake deadline stops its work and fails. The
// deadline's own wait may be queued behind other connections' handshakes:
// the deadline ends the connection now, before the close that the failure
// posted.
void HttpConnection::onStartFailed() {
    if (deadline == Deadline::Handshake && deadlineAt <= Clock::now()) {
        closeAtDeadline(std::exchange(deadline, Deadline::None));
    }
}

void HttpConnection::close(std::string reason) {
    stopDeadlineTimer();
    bodyMemory.release();
    AsyncConnection::close(std::move(reason));
}

void HttpConnection::start() {
    LOG4CPLUS_TRACE(logger(), getLogPrefix() << "Connection established from client with ip '" << getRemoteIp() << ":"
                                             << getRemotePort() << "' from country '" << getCountry() << "'");
    readHeader();
}

void HttpConnection::startReadHeader() {
    const ReadMode current = mode.load();
    switch (current) {
        case ReadMode::Http:
            boost::asio::dispatch(*getIOService(), [me = self()] { me->readHeader(); });
            return;
        case ReadMode::Chunked:
            boost::asio::dispatch(*getIOService(), [me = self()] { me->readChunkHeader(); });
            return;
        case ReadMode::WebSocket:
            boost::asio::dispatch(*getIOService(), [me = self()] { me->readWebsocketData(); });
            return;
    }
    LOG4CPLUS_ERROR(logger(), getLogPrefix() << "Stop reading, unknown mode: " << static_cast<int>(current));
}

// Reading the header block

void HttpConnection::readHeader() {
    // The wait for the next request starts once the responses so far are out; until then the client must read.
    armDeadline(isWriting() ? Deadline::Send : Deadline::Request);
    headerScan = HeaderScan{};
    // Without read limits the block has no size bound, but the matcher still sees its first byte.
    const std::size_t limit = useReadLimits ? maxHeaderSize : std::numeric_limits<std::size_t>::max();
    // The read's completion handler holds the connection for as long as the read can call the matcher.
    MatchCondition headerEnd = [this, limit](MatchIterator begin, MatchIterator end) {
        return matchHeaderEnd(begin, end, limit);
    };
    async_read_until(*input, std::move(headerEnd), [me = self()](const boost::system::error_code& ec, std::size_t n) {
        me->handle_httpRequest(ec, n);
    });
}

// Sees each buffered byte of the header block once, in order: the read shows
// only the bytes that arrived since the last call.
std::pair<MatchIterator, bool> HttpConnection::matchHeaderEnd(MatchIterator begin, MatchIterator end,
                                                              std::size_t limit) {
    const auto available = static_cast<std::size_t>(end - begin);
    if (available == 0) {
        return {end, false};
    }
    const bool blockStarts = headerScan.size == 0;
    const std::size_t examined = std::min(available, limit - headerScan.size);
    if (const auto length = scanHeaderEnd(&*begin, examined)) {
        return {begin + static_cast<std::ptrdiff_t>(*length), true};
    }
    if (examined < available) {
        headerTooLarge = true;
        return {begin, true};
    }
    if (blockStarts) {
        armDeadline(Deadline::Header);  // the block has begun: the whole of it must follow in time
    }
    return {end, false};
}

// The number of bytes of data up to the end of the block's "\r\n\r\n", when
// they hold it; headerScan carries a terminator that a read boundary split.
std::optional<std::size_t> HttpConnection::scanHeaderEnd(const char* data, std::size_t size) {
    unsigned matched = headerScan.terminator;
    std::size_t at = 0;
    while (at < size) {
        if (matched == 0) {
            const void* const cr = std::memchr(data + at, '\r', size - at);
            if (cr == nullptr) {
                break;
            }
            at = static_cast<std::size_t>(static_cast<const char*>(cr) - data) + 1;
            matched = 1;
            continue;
        }
        matched = advanceHeaderEnd(matched, data[at++]);
        if (matched == kHeaderEndLength) {
            headerScan.size += at;
            return at;
        }
    }
    headerScan.size += size;
    headerScan.terminator = matched;
    return std::nullopt;
}

void HttpConnection::handle_httpRequest(const boost::system::error_code& ec, std::size_t /*bytesTransferred*/) {
    clearReadPending();
    if (headerTooLarge && useReadLimits) {
        LOG4CPLUS_ERROR(logger(), getLogPrefix() << "Header too large!");
        sendError(431, getAuthInfo(), true, "Header too large!");
        return;
    }
    if (ec) {
        onReadFailed(ec, "Connection::handle_httpRequest");
        return;
    }
    closeOnThrow({"Caught exception in handle_httpRequest. Shutting down! Error was: '", ThrowTexts::Level::Trace,
                  "Exception in handle_httpRequest caught! Shutting down!"},
                 [this] { handleHeaderBlock(); });
}

void HttpConnection::handleHeaderBlock() {
    if (!parseHeaderBlock()) {
        return;
    }
    const std::uint32_t length = request.getContentLength();
    if ((useReadLimits && length > maxPayloadSize) || length > kMaxFramedBody) {
        LOG4CPLUS_ERROR(logger(), getLogPrefix() << "Payload too long!");
        sendError(413, getAuthInfo(), true, "Payload too long!");
    } else if (length == 0) {
        handle_httpRequestBody(boost::system::error_code(), 0, 0);
    } else {
        readBody(length);
    }
}

// A block that does not parse ends the connection without a reply.
bool HttpConnection::parseHeaderBlock() {
    rebind(headerStream, *input);
    try {
        http::HttpParser::parseRequestHeaders(request, headerStream);
        return true;
    } catch (const http::HttpParsingException& e) {
        LOG4CPLUS_ERROR(
            logger(),
            getLogPrefix() << "Caught http parsing exception in handle_httpRequest. Shutting down! Error was: '"
                           << e.what() << "'");
        onRequestServed(false, "http", "Miss formed HTTP Request", "", "", getRemoteIp(), getCountry());
        errorSignal(e.what());
        return false;
    }
}

void HttpConnection::closeAfterThrow(const ThrowTexts& texts, const char* what) {
    if (what != nullptr) {
        LOG4CPLUS_ERROR(logger(), getLogPrefix() << texts.caught << what << "'");
        errorSignal(what);
        return;
    }
    if (texts.unknownLevel == ThrowTexts::Level::Trace) {
        LOG4CPLUS_TRACE(logger(), getLogPrefix() << texts.unknown);
    } else {
        LOG4CPLUS_ERROR(logger(), getLogPrefix() << texts.unknown);
    }
    errorSignal("unknown exception");
}

void HttpConnection::onReadFailed(const boost::system::error_code& ec, const std::string& context) {
    printError(ec, context);
    const bool endOfStream = ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
    if (endOfStream && mode != ReadMode::WebSocket) {
        // The client has sent all it will; what it asked for so far still goes out before the close.
        closeAfterWrites(ec.message(), false);
        return;
    }
    errorSignal(ec.message());
}

// Reading the body and serving the request

void HttpConnection::readBody(std::size_t length) {
    const std::size_t buffered = input->size();
    if (buffered >= length) {
        if (takeBodyMemory(length, length)) {
            handle_httpRequestBody(boost::system::error_code(), length, length);
        }
        return;
    }
    // In storage of its own, which goes once the request has been served.
    body = std::make_unique<BodyBuffer>(length);
    if (growBody(length, buffered)) {
        body->fillFrom(*input);
        readBodyPart(length);
    }
}

// Part by part, so that every byte that arrives restarts the idle deadline.
void HttpConnection::readBodyPart(std::size_t length) {
    if (body->full() && !growBody(length, 0)) {
        return;
    }
    armDeadline(Deadline::Body);
    async_read_some(body->freeSpace(), [me = self(), length](const boost::system::error_code& ec, std::size_t n) {
        me->onBodyPart(ec, n, length);
    });
}

// The storage grows with the bytes that arrive, and the budget with it.
bool HttpConnection::growBody(std::size_t length, std::size_t atLeast) {
    const std::size_t grown = body->grownCapacity(atLeast);
    if (!takeBodyMemory(grown - body->capacity(), length)) {
        return false;
    }
    body->growTo(grown);
    return true;
}

// Bodies are held until their request is served, so all connections together
// could be made to hold one each: the budget bounds what they hold together.
// When it has no room left, the body goes and the client gets 503.
bool HttpConnection::takeBodyMemory(std::size_t bytes, std::size_t length) {
    if (reserveBodyMemory(bytes)) {
        return true;
    }
    warnBodyBudgetExhausted("body", length);
    body.reset();
    bodyMemory.release();
    sendError(503, getAuthInfo(), true, kBodyBudgetExhausted);
    return false;
}

// Takes bytes more for bodyMemory; false when the budget has no room for them.
bool HttpConnection::reserveBodyMemory(std::size_t bytes) {
    if (bodyMemory.bytes() > 0) {
        return bodyMemory.tryGrow(bytes);
    }
    auto reservation = bodyBudget->tryReserve(bytes);
    if (!reservation) {
        return false;
    }
    bodyMemory = std::move(*reservation);
    return true;
}

// A chunk or WebSocket payload is buffered whole in input before it is
// handed on, so it takes from the same budget as bodies: bodyMemory grows to
// held, what input holds of it, as its bytes arrive. False, with a WARN, when
// the budget has no room for them.
bool HttpConnection::holdInputFor(const char* what, std::size_t held, std::uint64_t length) {
    if (held <= bodyMemory.bytes() || reserveBodyMemory(held - bodyMemory.bytes())) {
        return true;
    }
    warnBodyBudgetExhausted(what, length);
    return false;
}

// Asio's stream buffer never gives storage back: what input grew to for a
// chunk or payload buffered whole would stay for the connection's life,
// outside the budget. Once the unit has been handed on, the few bytes behind
// it move to fresh storage and the grown one goes. Only between reads, with no
// frame active; whatever reads over input is pointed at it anew.
void HttpConnection::releaseGrownInput() {
    if (input->capacity() <= kMaxKeptInputBytes) {
        return;
    }
    auto fresh = std::make_unique<InputBuffer>();
    const auto rest = input->data();
    fresh->commit(boost::asio::buffer_copy(fresh->prepare(rest.size()), rest));
    input = std::move(fresh);
    headerStream.rdbuf(input.get());
}

void HttpConnection::warnBodyBudgetExhausted(const char* what, std::uint64_t length) const {
    LOG4CPLUS_WARN(logger(), getLogPrefix() << kBodyBudgetExhausted << " A " << what << " of " << length
                                            << " bytes would take the bodies of all connections past "
                                            << bodyBudget->limit() << " bytes.");
}

void HttpConnection::onBodyPart(const boost::system::error_code& ec, std::size_t bytesTransferred, std::size_t length) {
    clearReadPending();
    if (!ec) {
        body->commit(bytesTransferred);
        if (!body->complete()) {
            readBodyPart(length);
            return;
        }
    }
    handle_httpRequestBody(ec, bytesTransferred, length);
}

void HttpConnection::handle_httpRequestBody(const boost::system::error_code& ec, std::size_t /*bytesTransferred*/,
                                            std::size_t bodyLength) {
    clearReadPending();
    if (ec) {
        onReadFailed(ec, "Connection::handle_httpRequestBody");
        return;
    }
    closeOnThrow({"Caught exception in handle_httpRequestBody. Shutting down! Error was: '", ThrowTexts::Level::Trace,
                  "Exception in handle_httpRequestBody caught! Shutting down!"},
                 [this, bodyLength] { handleRequestBody(bodyLength); });
}

void HttpConnection::handleRequestBody(std::size_t bodyLength) {
    // The client has sent the request; until the response is out nothing waits on it.
    cancelDeadline();
    rebind(bodyStream, beginBody(bodyLength));
    if (!responseIsReset) {
        response.reset();
    }
    responseIsReset = false;
    auto me = self();
    if (isReverseProxy() && !admitForwardedRequest()) {
        stopDeadlineTimer();
        return;
    }
    const bool ok = processor->processRequest(request, response, bodyStream, me);
    finishBody();
    if (!ok) {
        stopDeadlineTimer();
        replaceRequest();
        return;
    }
    const bool last = asksToClose();
    if (last) {
        response.setConnection("close");
    }
    writeResponse();
    replaceRequest();
    if (mode == ReadMode::Http) {
        response.reset();
        responseIsReset = true;
    } else {
        stopDeadlineTimer();  // upgraded: nothing waits on the client, and no wait may hold the connection
    }
    if (last) {
        closeAfterWrites("Request asked to close the connection", true);
        return;
    }
    readNextRequest();
}

std::streambuf& HttpConnection::beginBody(std::size_t bodyLength) {
    if (body) {
        return *body;
    }
    input->beginFrame(bodyLength);
    return *input;
}

void HttpConnection::finishBody() {
    if (body) {
        body.reset();
    } else {
        // Skip what the processor left of the body, so that the next request starts right after it.
        const auto rest = input->in_avail();
        input->resetFrame();
        input->consume(static_cast<std::size_t>(std::max<std::streamsize>(rest, 0)));
    }
    bodyMemory.release();
}

bool HttpConnection::admitForwardedRequest() {
    if (request.hasXForwardedFor()) {
        const auto forwarded = request.getXForwardedForList();
        const std::string ip = forwarded.empty() ? std::string() : forwarded.front();
        LOG4CPLUS_TRACE(logger(), getLogPrefix() << "Reverse Proxy detected, using real client ip '"
                                                 << platform::escapeClientText(ip) << "'.");
        setRemoteIp(ip);
    } else if (!boost::algorithm::iequals(request.getUri(), "/status")) {
        LOG4CPLUS_WARN(logger(), getLogPrefix() << "Reverse Proxy detected, but no 'X-Forwarded-For' header found! "
                                                   "Check your reverse proxy configuration! Using proxy ip for now!");
    }
    return acceptRequest(true);
}

// RFC 9112: "close" among the connection options, or HTTP/1.0 without "keep-alive", ends the connection.
bool HttpConnection::asksToClose() const {
    if (mode != ReadMode::Http) {
        return false;
    }
    bool close = false;
    bool keepAlive = false;
    if (request.hasConnection()) {  // most requests have none, and splitting even an empty list costs
        for (const auto& option : request.getConnectionList()) {
            const std::string name = boost::algorithm::trim_copy(option);
            close = close || boost::algorithm::iequals(name, "close");
            keepAlive = keepAlive || boost::algorithm::iequals(name, "keep-alive");
        }
    }
    return close || (request.getVersion() == "1.0" && !keepAlive);
}

void HttpConnection::replaceRequest() { request = http::HttpRequest(getAuthInfo()); }

// Writing responses

void HttpConnection::writeResponse() {
    prepareResponse(response);
    const auto authInfo = getAuthInfo();
    onRequestServed(response.getStatusCode() < 400, "http", response.getStatusText(), request.getUri(),
                    authInfo ? authInfo->getUserName() : std::string(), getRemoteIp(), getCountry());
    std::string data;
    http::HttpResponse::writeResponse(request, response, data);
    response.setBody("", false, false);
    const std::size_t size = data.size();
    IoHandler done;
    if (auto handler = response.getWriteCompletionHandler()) {  // an empty one would make a callable IoHandler
        done = std::move(handler);
    }
    write(std::move(data), 0, std::move(done));
    LOG4CPLUS_TRACE(logger(), getLogPrefix()
                                  << "Writing Response (" << size << " bytes) : " << response.getStatusText());
}

void HttpConnection::readNextRequest() {
    if (queuedWriteBytes() > kMaxQueuedResponseBytes) {
        // The client does not read what it is sent: read nothing more until it does. It cannot hold the
        // connection either: a client that reads nothing is closed once no write has completed for a while.
        readingPaused = true;
        armDeadline(Deadline::Send);
        LOG4CPLUS_TRACE(logger(), getLogPrefix()
                                      << "Reading paused, the write queue holds " << queuedWriteBytes() << " bytes.");
        return;
    }
    startReadHeader();
}

void HttpConnection::onWriteCompleted(const boost::system::error_code& ec) {
    if (ec) {
        return;
    }
    if (!readingPaused || queuedWriteBytes() > kMaxQueuedResponseBytes) {
        restartWriteDeadline();
        return;
    }
    readingPaused = false;
    if (mode != ReadMode::Http) {
        stopDeadlineTimer();  // reading in the upgraded modes has no deadline
    }
    startReadHeader();
}

// A client that reads steadily is never taken for one that reads nothing: the
// wait on it starts again with every write that goes out, however long all of
// them take. Once nothing is left to write, the wait for the next request
// begins.
void HttpConnection::restartWriteDeadline() {
    if (deadline == Deadline::Drain) {
        armDeadline(Deadline::Drain);
    } else if (deadline == Deadline::Send) {
        armDeadline(isWriting() ? Deadline::Send : Deadline::Request);
    }
}

// Records go out in order: an empty one completes once everything queued before it has been written.
void HttpConnection::closeAfterWrites(const std::string& closeReason, bool linger) {
    readingPaused = false;  // nothing more is read
    armDeadline(Deadline::Drain);
    write(std::string(), 0,
          [weak = weak_from_this(), closeReason, linger](const boost::system::error_code& ec, std::size_t) {
              if (const auto me = weak.lock()) {
                  std::static_pointer_cast<HttpConnection>(me)->onWritesDrained(ec, closeReason, linger);
              }
          });
}

void HttpConnection::onWritesDrained(const boost::system::error_code& ec, const std::string& closeReason, bool linger) {
    if (!ec && linger) {
        lingerBeforeClose(closeReason);
        return;
    }
    cancelDeadline();
    errorSignal(closeReason);
}

void HttpConnection::sendError(std::uint16_t status, const std::shared_ptr<authentication::AuthInfo>& authInfo,
                               bool close, const std::string& closeReason) {
    if (close) {
        armDeadline(Deadline::Drain);
    }
    try {
        const http::HttpRequest errorRequest(authInfo);
        http::HttpResponse errorResponse(authInfo, status, "text/plain", "");
        prepareResponse(errorResponse);
        std::string text;
        http::HttpResponse::writeResponse(errorRequest, errorResponse, text);
        IoHandler done;
        if (close) {
            // Close only once the reply is out, so that the client gets all of it.
            done = [weak = weak_from_this(), closeReason](const boost::system::error_code& ec, std::size_t) {
                if (const auto me = weak.lock()) {
                    std::static_pointer_cast<HttpConnection>(me)->onErrorReplyWritten(ec, closeReason);
                }
            };
        }
        write(std::move(text), 0, std::move(done));
        if (!close) {
            readHeader();
        }
    } catch (const QuenmarkException& e) {
        LOG4CPLUS_TRACE(logger(), getLogPrefix()
                                      << "Exception caught while sending error. Connection shutdown! Exception: "
                                      << e.what());
        errorSignal(e.what());
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), getLogPrefix()
                                      << "Exception caught while sending error. Connection shutdown! Exception: "
                                      << e.what());
        errorSignal(e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(logger(), getLogPrefix()
                                      << "Exception caught while sending error. Connection shutdown! Exception: "
                                         "unknown exception");
        errorSignal("unknown exception");
    }
}

// Lingering close after an error reply. Closing while the client still sends
// would leave unread input, and the kernel would answer it with a reset that
// can destroy the reply before the client has read it; a client that sends
// its whole body before it reads would never see the reply. So the sending
// side ends first, and what arrives is read and dropped, in a buffer that does
// not grow, until the client ends its side, a read fails, the client sends
// nothing for the idle time or the linger's whole time has passed.

void HttpConnection::onErrorReplyWritten(const boost::system::error_code& ec, const std::string& closeReason) {
    if (ec) {
        errorSignal(closeReason);
        return;
    }
    lingerBeforeClose(closeReason);
}

void HttpConnection::lingerBeforeClose(const std::string& closeReason) {
    lingering = true;
    lingerReason = closeReason;
    input->consume(input->size());
    lingerEndsAt = Clock::now() + deadlines.linger;
    restartLingerDeadline();
    async_shutdownSend([me = self(), closeReason](const boost::system::error_code& ec, std::size_t) {
        if (ec) {
            me->endLinger(closeReason);
            return;
        }
        me->discardInput(closeReason);
    });
}

void HttpConnection::discardInput(const std::string& closeReason) {
    if (!lingering) {
        return;
    }
    // Read into input's free space and never committed: the bytes are dropped.
    async_read_some(input->prepare(kDiscardChunk),
                    [me = self(), closeReason](const boost::system::error_code& ec, std::size_t n) {
                        me->onInputDiscarded(ec, n, closeReason);
                    });
}

void HttpConnection::onInputDiscarded(const boost::system::error_code& ec, std::size_t bytesTransferred,
                                      const std::string& closeReason) {
    clearReadPending();
    if (ec) {
        endLinger(closeReason);
        return;
    }
    if (bytesTransferred > 0) {
        restartLingerDeadline();
    }
    discardInput(closeReason);
}

// Every byte that arrives restarts the idle time, within the linger's whole time.
void HttpConnection::restartLingerDeadline() {
    armDeadlineAt(Deadline::Linger, std::min(lingerEndsAt, Clock::now() + deadlines.lingerIdle));
}

void HttpConnection::endLinger(const std::string& closeReason) {
    if (!lingering) {
        return;
    }
    lingering = false;
    cancelDeadline();
    errorSignal(closeReason);
}

// Deadlines. One timer serves them all, on the connection's context; each
// wait holds the connection until it fires or is cancelled. Chunked and
// WebSocket exchanges are long-lived by design: they have no deadline for
// waiting on the client to send, only the ones for what waits to be written
// (while reading is paused, and when they end). Every request and every
// completed write moves the deadline on: instead of a cancel and a new wait
// each time, one wait stays pending and, when it fires before the deadline it
// finds, waits again for the rest. A deadline that comes sooner than the
// pending wait replaces the wait.

void HttpConnection::armDeadline(Deadline next, Clock::time_point from) {
    armDeadlineAt(next, from + durationOf(next));
}

void HttpConnection::armDeadlineAt(Deadline next, Clock::time_point at) {
    const bool waitsOnClient = next != Deadline::Send && next != Deadline::Drain && next != Deadline::Linger;
    if (waitsOnClient && mode != ReadMode::Http) {
        cancelDeadline();
        return;
    }
    deadline = next;
    deadlineAt = at;
    if (deadlineWaits == 0 || deadlineTimer.expiry() > deadlineAt) {
        waitForDeadline();
    }
}

void HttpConnection::waitForDeadline() {
    deadlineTimer.expires_at(deadlineAt);  // a wait still pending completes with operation_aborted
    ++deadlineWaits;
    deadlineTimer.async_wait([me = self()](const boost::system::error_code& ec) { me->onDeadline(ec); });
}

void HttpConnection::cancelDeadline() { deadline = Deadline::None; }

void HttpConnection::stopDeadlineTimer() {
    deadline = Deadline::None;
    // Cancels the wait; past every deadline, the timer's expiry makes the next one start a wait of its own.
    deadlineTimer.expires_at(Clock::time_point::max());
}

void HttpConnection::onDeadline(const boost::system::error_code& ec) {
    --deadlineWaits;
    // A wait that was replaced or stopped has nothing to do, and neither has one
    // that completed just before it was replaced: the newer wait is still to come.
    if (ec == boost::asio::error::operation_aborted || deadlineWaits > 0 || deadline == Deadline::None) {
        return;
    }
    if (deadlineAt > Clock::now()) {
        waitForDeadline();  // the deadline has moved on since the wait began
        return;
    }
    const Deadline expired = std::exchange(deadline, Deadline::None);
    if (expired == Deadline::Linger) {
        endLinger(lingerReason);
        return;
    }
    closeAtDeadline(expired);
}

void HttpConnection::closeAtDeadline(Deadline expired) {
    const char* const name = nameOf(expired);
    LOG4CPLUS_DEBUG(logger(), getLogPrefix() << "Deadline ran out: " << name << " (" << durationOf(expired).count()
                                             << " ms). Closing the connection.");
    const std::string reason = std::string("Deadline ran out: ") + name;
    if (expired == Deadline::Send || expired == Deadline::Drain || expired == Deadline::Handshake) {
        // A WebSocket close frame would wait behind the writes that did not go out; a handshake has no more to do.
        close(reason);
        return;
    }
    errorSignal(reason);
}

const char* HttpConnection::nameOf(Deadline which) {
    switch (which) {
        case Deadline::Handshake:
            return "TLS handshake";
        case Deadline::Request:
            return "waiting for a request";
        case Deadline::Header:
            return "header block";
        case Deadline::Body:
            return "body";
        case Deadline::Send:
            return "waiting for the client to read";
        case Deadline::Drain:
            return "writing the last responses";
        case Deadline::Linger:
            return "lingering close";
        case Deadline::None:
        default:
            return "none";
    }
}

std::chrono::milliseconds HttpConnection::durationOf(Deadline which) const {
    switch (which) {
        case Deadline::Handshake:
            return deadlines.handshake;
        case Deadline::Request:
            return deadlines.request;
        case Deadline::Header:
            return deadlines.header;
        case Deadline::Body:
            return deadlines.bodyIdle;
        case Deadline::Send:
        case Deadline::Drain:
            return deadlines.drain;
        case Deadline::Linger:
            return deadlines.lingerIdle;
        case Deadline::None:
        default:
            return std::chrono::milliseconds::zero();
    }
}

}  // namespace quenmark::transport
