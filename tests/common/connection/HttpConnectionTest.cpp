#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <sys/ioctl.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iomanip>
#include <istream>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/connection/BodyBuffer.hpp"
#include "common/connection/HttpConnection.hpp"
#include "common/connection/HttpProcessor.hpp"
#include "common/http/HttpRequest.hpp"
#include "common/http/HttpResponse.hpp"
#include "common/transport/SSLTransport.hpp"
#include "common/transport/TcpTransport.hpp"
#include "common/utils/QuenmarkException.hpp"
#include "tests/common/connection/OnContext.hpp"
#include "tests/common/connection/UpgradeFixture.hpp"
#include "tests/support/Heap.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/LoopbackFixture.hpp"
#include "tests/support/MemoryTlsClient.hpp"
#include "tests/support/MemoryTransport.hpp"
#include "tests/support/RunningPool.hpp"
#include "tests/support/TestCertificate.hpp"
#include "tests/support/TestWait.hpp"
#include "tests/support/TlsClient.hpp"

namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using quenmark::http::HttpRequest;
using quenmark::http::HttpResponse;
using quenmark::test::closedAtDeadline;
using quenmark::test::heapInUse;
using quenmark::test::onContext;
using quenmark::test::TestCertificate;
using quenmark::test::waitUntil;
using quenmark::transport::BodyBudget;
using quenmark::transport::HttpConnection;
using quenmark::transport::SSLTransport;
using quenmark::transport::TcpTransport;
using quenmark::transport::Transport;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
namespace error = boost::asio::error;
namespace ip = boost::asio::ip;
namespace ssl = boost::asio::ssl;

// Four times the bound on queued response bytes.
constexpr std::size_t kBigBody = 1024 * 1024;
// Within that bound: reading goes on while it is written.
constexpr std::size_t kMediumBody = 200 * 1024;

/// What the processor saw of one request.
struct Seen {
    std::string method;
    std::string uri;
    std::string body;
    std::size_t clientBytesRead;  // what the client had read of its responses by then
};

/// Records every request and answers by path: "/refuse" returns false, "/part"
/// reads 3 bytes of the body, "/past" reads past its end, "/big" answers with
/// kBigBody bytes, "/medium" with kMediumBody; everything else reads the whole
/// body and echoes it.
class RecordingProcessor : public quenmark::http::HttpProcessor {
public:
    bool processRequest(const HttpRequest& request, HttpResponse& response, std::istream& body,
                        std::shared_ptr<HttpConnection>& connection) override {
        std::string text;
        if (request.getUri() == "/part") {
            text.resize(3);
            body.read(text.data(), 3);
        } else if (request.getUri() == "/past") {
            text.resize(request.getContentLength() + 1);
            body.read(text.data(), static_cast<std::streamsize>(text.size()));
        } else {
            text.assign(std::istreambuf_iterator<char>(body), {});
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            seen.push_back({request.getMethod(), request.getUri(), text, clientBytesRead.load()});
            lastConnection = connection;
        }
        if (request.getUri() == "/notify") {
            response.setWriteCompletionHandler([this](const error_code& ec, std::size_t n) {
                const std::lock_guard<std::mutex> lock(mutex);
                writes.emplace_back(ec, n);
            });
        }
        if (request.getUri() == "/big") {
            response.setBody(std::string(kBigBody, 'b'), false, false);
        } else if (request.getUri() == "/medium") {
            response.setBody(std::string(kMediumBody, 'm'), false, false);
        } else {
            response.setBody(request.getMethod() + " " + request.getUri() + " body=" + text, false, false);
        }
        return request.getUri() != "/refuse";
    }

    std::vector<Seen> requests() {
        const std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    std::size_t count() {
        const std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
    std::weak_ptr<HttpConnection> connection() {
        const std::lock_guard<std::mutex> lock(mutex);
        return lastConnection;
    }
    /// What the write-completion handlers of "/notify" responses got.
    std::vector<std::pair<error_code, std::size_t>> notified() {
        const std::lock_guard<std::mutex> lock(mutex);
        return writes;
    }

    std::atomic<std::size_t> clientBytesRead{0};

private:
    std::mutex mutex;
    std::vector<Seen> seen;
    std::weak_ptr<HttpConnection> lastConnection;  // weakly, as a processor must
    std::vector<std::pair<error_code, std::size_t>> writes;
};

/// onRequestServed's arguments.
struct Served {
    bool success;
    std::string statusText;
    std::string uri;
};

/// The connection under test: records onRequestServed and can fail in prepareResponse.
class TestConnection : public HttpConnection {
public:
    using HttpConnection::HttpConnection;

    std::function<void()> failPrepare;

    std::vector<Served> served() {
        const std::lock_guard<std::mutex> lock(mutex);
        return servedCalls;
    }

protected:
    void prepareResponse(HttpResponse& /*response*/) override {
        if (failPrepare) {
            failPrepare();
        }
    }
    bool onRequestServed(bool success, const std::string& /*protocol*/, const std::string& statusText,
                         const std::string& uri, const std::string& /*userName*/, const std::string& /*remoteIp*/,
                         const std::string& /*country*/) override {
        const std::lock_guard<std::mutex> lock(mutex);
        servedCalls.push_back({success, statusText, uri});
        return true;
    }

private:
    std::mutex mutex;
    std::vector<Served> servedCalls;
};

struct Limits {
    bool on = true;
    std::size_t maxHeader = 256;
    std::size_t maxPayload = 64;
};

std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

const std::string k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
const std::string k413 = "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
const std::string k503 = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";

/// The last response on a connection that the request asked to close.
std::string okClosing(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

/// A GET for uri whose header block is exactly size bytes (padded with an X-Pad header).
std::string requestOfSize(const std::string& uri, std::size_t size) {
    const std::string head = "GET " + uri + " HTTP/1.1\r\nX-Pad: ";
    const std::string tail = "\r\n\r\n";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

std::string post(const std::string& uri, const std::string& body) {
    return "POST " + uri + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HttpConnectionTest : public quenmark::test::LoopbackFixture {
protected:
    /// A started connection over TCP on loopback, with the client end in client.
    std::shared_ptr<TestConnection> connect(Limits limits = {}, const std::function<void()>& beforeStart = {}) {
        transport = std::make_shared<TcpTransport>(pool.next(), nullptr);
        connectClient(transport->socket());
        return startConnection(transport, limits, beforeStart);
    }

    /// A connection over an accepted transport, with the fixture's deadlines and budget, wired and started.
    std::shared_ptr<TestConnection> startConnection(std::shared_ptr<Transport> over, Limits limits,
                                                    const std::function<void()>& beforeStart) {
        auto connection =
            std::make_shared<TestConnection>(std::move(over), limits.on, limits.maxHeader, limits.maxPayload,
                                             servingProcessor ? servingProcessor : processor);
        connection->setDeadlines(deadlines);
        if (budget) {
            connection->setBodyBudget(budget);
        }
        connection->init();
        connection->initEndpoint();
        if (beforeStart) {
            beforeStart();
        }
        connection->postStartTransport({});
        return connection;
    }

    void send(const std::string& data) { ASSERT_FALSE(quenmark::test::writeBytes(clientIo, *client, data)); }
    std::string receive(std::size_t n) { return quenmark::test::readBytes(clientIo, *client, n); }
    std::pair<std::string, error_code> receiveToEnd() { return quenmark::test::readToEnd(clientIo, *client); }
    /// Ends the client's sending side, as a client does once it has seen the end of the stream.
    void endSending() {
        error_code ignored;
        client->shutdown(ip::tcp::socket::shutdown_send, ignored);
    }

    std::shared_ptr<TcpTransport> transport;
    std::shared_ptr<RecordingProcessor> processor = std::make_shared<RecordingProcessor>();
    std::shared_ptr<quenmark::http::HttpProcessor> servingProcessor;  // serves instead of processor when set
    HttpConnection::Deadlines deadlines;                              // the real ones unless a test shortens them
    std::shared_ptr<BodyBudget> budget;                               // the process-wide one unless a test sets one
};

// The request cycle

TEST_F(HttpConnectionTest, AnswersPipelinedRequestsInOrderAndKeepsTheConnection) {
    const auto connection = connect();
    send("GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + post("/two", "0123456789") +
         "GET /three HTTP/1.1\r\n\r\n");
    const std::string expected = ok("GET /one body=") + ok("POST /two body=0123456789") + ok("GET /three body=");
    EXPECT_EQ(receive(expected.size()), expected);
    send("GET /four HTTP/1.1\r\n\r\n");
    EXPECT_EQ(receive(ok("GET /four body=").size()), ok("GET /four body="));

    const auto seen = processor->requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "0123456789");
    const auto served = connection->served();
    ASSERT_EQ(served.size(), 4u);
    EXPECT_TRUE(served[0].success);
    EXPECT_EQ(served[0].statusText, "200 OK");
    EXPECT_EQ(served[0].uri, "/one");
    EXPECT_TRUE(connection->getCloseReason().empty());
}

// A response's own write-completion handler runs once its bytes are out, and the connection reads on.
TEST_F(HttpConnectionTest, AResponsesWriteCompletionHandlerRunsOnceItIsWritten) {
    const auto connection = connect();
    send("GET /notify HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    const std::string expected = ok("GET /notify body=") + ok("GET /next body=");
    EXPECT_EQ(receive(expected.size()), expected);
    ASSERT_TRUE(waitUntil([&] { return !processor->notified().empty(); }));
    const auto notified = processor->notified();
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_FALSE(notified[0].first);
    EXPECT_EQ(notified[0].second, ok("GET /notify body=").size());
}

TEST_F(HttpConnectionTest, FindsAHeaderEndSplitAcrossReadsAtEveryPosition) {
    const std::string request = "GET /split HTTP/1.1\r\nHost: x\r\n\r\n";
    const struct {
        Limits limits;
        std::string reply;
    } rows[] = {
        {{true, 256, 64}, ok("GET /split body=")},
        {{false, 256, 64}, ok("GET /split body=")},
        {{true, request.size(), 64}, ok("GET /split body=")},
        {{true, request.size() - 1, 64}, k431},
    };
    for (const auto& row : rows) {
        for (std::size_t at = 1; at < request.size(); ++at) {
            const auto connection = connect(row.limits);
            send(request.substr(0, at));
            // Let the connection take in the first part before the rest arrives.
            ASSERT_TRUE(waitUntil([&] { return transport->socket().available() == 0; }));
            send(request.substr(at));
            EXPECT_EQ(receive(row.reply.size()), row.reply)
                << "split at " << at << ", limits " << row.limits.on << ", header limit " << row.limits.maxHeader;
        }
    }
}

TEST_F(HttpConnectionTest, AcceptsAHeaderBlockOfExactlyTheLimitAndAnswers431ForOneByteMore) {
    const auto accepted = connect({true, 256, 64});
    send(requestOfSize("/fits", 256));
    EXPECT_EQ(receive(ok("GET /fits body=").size()), ok("GET /fits body="));

    const auto refused = connect({true, 256, 64});
    send(requestOfSize("/over", 257));
    const auto [reply, end] = receiveToEnd();
    EXPECT_EQ(reply, k431);
    EXPECT_EQ(end, error::eof);
    EXPECT_EQ(processor->count(), 1u);
    endSending();
    EXPECT_TRUE(waitUntil([&] { return refused->getCloseReason() == "Header too large!"; }));
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, "]  Header too large!"), 1u) << logs.dump();
}

// A header block that never ends is cut off at the limit, whether it arrives at once or bit by bit.
TEST_F(HttpConnectionTest, AnswersAnEndlessHeaderBlockWith431) {
    const auto connection = connect({true, 256, 64});
    for (int i = 0; i < 10; ++i) {
        send("X-Long: " + std::string(40, 'a') + "\r\n");
    }
    const auto [reply, end] = receiveToEnd();
    EXPECT_EQ(reply, k431);
    EXPECT_EQ(end, error::eof);
    EXPECT_EQ(processor->count(), 0u);
}

TEST_F(HttpConnectionTest, AcceptsABodyOfExactlyThePayloadLimitAndAnswers413ForOneByteMore) {
    const auto accepted = connect({true, 256, 64});
    send(post("/fits", std::string(64, 'x')));
    const std::string expected = ok("POST /fits body=" + std::string(64, 'x'));
    EXPECT_EQ(receive(expected.size()), expected);

    // The body is never sent: the 413 comes without it.
    const auto refused = connect({true, 256, 64});
    send("POST /over HTTP/1.1\r\nContent-Length: 65\r\n\r\n");
    const auto [reply, end] = receiveToEnd();
    EXPECT_EQ(reply, k413);
    EXPECT_EQ(end, error::eof);
    EXPECT_EQ(processor->count(), 1u);
    endSending();
    EXPECT_TRUE(waitUntil([&] { return refused->getCloseReason() == "Payload too long!"; }));
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, "]  Payload too long!"), 1u) << logs.dump();
}

TEST_F(HttpConnectionTest, WithoutReadLimitsServesLargeHeadersAndBodies) {
    const auto connection = connect({false, 16, 8});
    const std::string body(5000, 'y');
    send(requestOfSize("/head", 4000) + post("/body", body));
    const std::string expected = ok("GET /head body=") + ok("POST /body body=" + body);
    EXPECT_EQ(receive(expected.size()), expected);
}

// A body of 2^31 bytes or more cannot be framed, so it is refused even without limits.
TEST_F(HttpConnectionTest, RefusesBodiesThatCannotBeFramedEvenWithoutReadLimits) {
    for (const char* length : {"2147483648", "4294967295"}) {
        const auto connection = connect({false, 16, 8});
        send(std::string("POST /huge HTTP/1.1\r\nContent-Length: ") + length + "\r\n\r\n");
        const auto [reply, end] = receiveToEnd();
        EXPECT_EQ(reply, k413) << length;
        EXPECT_EQ(end, error::eof) << length;
    }
    EXPECT_EQ(processor->count(), 0u);
}

TEST_F(HttpConnectionTest, SkipsTheBodyThatTheProcessorLeftUnread) {
    const auto connection = connect();
    send(post("/part", "abcdefghij") + "GET /next HTTP/1.1\r\n\r\n");
    const std::string expected = ok("POST /part body=abc") + ok("GET /next body=");
    EXPECT_EQ(receive(expected.size()), expected);
}

// The rest of the body is read on its own; the request after it still starts right after the body.
TEST_F(HttpConnectionTest, ReadsABodyThatArrivesAfterItsHeaderBlock) {
    const struct {
        const char* uri;
        std::string expected;
    } rows[] = {
        {"/late", ok("POST /late body=abcdef") + ok("GET /next body=")},
        {"/part", ok("POST /part body=abc") + ok("GET /next body=")},
    };
    for (const auto& row : rows) {
        const auto connection = connect();
        send(std::string("POST ") + row.uri + " HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc");
        ASSERT_TRUE(waitUntil([&] { return transport->socket().available() == 0; }));
        send("def");
        ASSERT_TRUE(waitUntil([&] { return transport->socket().available() == 0; }));
        send("GET /next HTTP/1.1\r\n\r\n");
        EXPECT_EQ(receive(row.expected.size()), row.expected) << row.uri;
    }
}

TEST_F(HttpConnectionTest, ClosesWithoutReplyWhenTheProcessorReadsPastTheBody) {
    const auto connection = connect();
    send(post("/past", "abc"));
    const auto [reply, end] = receiveToEnd();
    EXPECT_EQ(reply, "");
    EXPECT_EQ(end, error::eof);
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL,
                         "Caught exception in handle_httpRequestBody. Shutting down! Error was: '"),
              1u)
        << logs.dump();
}

TEST_F(HttpConnectionTest, ClosesWithoutReplyWhenServingARequestThrows) {
    const struct {
        const char* name;
        std::function<void()> fail;
        log4cplus::LogLevel level;
        std::string line;
        const char* reason;
    } rows[] = {
        {"standard exception", [] { throw std::runtime_error("prepare failed"); }, log4cplus::ERROR_LOG_LEVEL,
         "Caught exception in handle_httpRequestBody. Shutting down! Error was: 'prepare failed'", "prepare failed"},
        {"anything else", [] { throw 42; }, log4cplus::TRACE_LOG_LEVEL,
         "Exception in handle_httpRequestBody caught! Shutting down!", "unknown exception"},
    };
    for (const auto& row : rows) {
        logs.clear();
        const auto connection = connect();
        connection->failPrepare = row.fail;
        send("GET /fails HTTP/1.1\r\n\r\n");
        const auto [reply, end] = receiveToEnd();
        EXPECT_EQ(reply, "") << row.name;
        EXPECT_EQ(end, error::eof) << row.name;
        EXPECT_EQ(logs.count(row.level, connection->getLogPrefix() + row.line), 1u) << row.name << "\n" << logs.dump();
        EXPECT_TRUE(waitUntil([&] { return connection->getCloseReason() == row.reason; }))
            << row.name << ": " << connection->getCloseReason();
    }
}

TEST_F(HttpConnectionTest, ClosesWithoutReplyOnARequestThatDoesNotParse) {
    const auto connection = connect();
    send("get / HTTP/1.1\r\n\r\n");
    const auto [reply, end] = receiveToEnd();
    EXPECT_EQ(reply, "");
    EXPECT_EQ(end, error::eof);
    EXPECT_EQ(processor->count(), 0u);
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL,
                         "Caught http parsing exception in handle_httpRequest. Shutting down! Error was: '"),
              1u)
        << logs.dump();
    ASSERT_TRUE(waitUntil([&] { return !connection->getCloseReason().empty(); }));
    const auto served = connection->served();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_FALSE(served[0].success);
    EXPECT_EQ(served[0].statusText, "Miss formed HTTP Request");
}

TEST_F(HttpConnectionTest, AProcessorThatReturnsFalseGetsNoReplyAndNoFurtherRead) {
    const auto connection = connect();
    send("GET /refuse HTTP/1.1\r\n\r\nGET /after HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return processor->count() == 1; }));
    // Had a read started, it would have run inline and served "/after" by now.
    EXPECT_FALSE(onContext(connection, [&] { return connection->isReadPending(); }));
    EXPECT_EQ(processor->count(), 1u);
    EXPECT_TRUE(connection->getCloseReason().empty());
    connection->postClose("test over");
    const auto [reply, end] = receiveToEnd();
    EXPECT_EQ(reply, "");
}

// A processor may change the body stream and the response as it likes; the next request still gets a body stream
// as new and a reset response.
TEST_F(HttpConnectionTest, EveryRequestGetsABodyStreamAsNewAndAResetResponse) {
    struct Handed {
        std::ios_base::fmtflags flags;
        std::streamsize width;
        std::streamsize precision;
        std::ios_base::iostate exceptions;
        std::ios_base::iostate state;
        std::uint16_t status;
        std::string body;
        bool operator==(const Handed& other) const {
            return flags == other.flags && width == other.width && precision == other.precision &&
                   exceptions == other.exceptions && state == other.state && status == other.status &&
                   body == other.body;
        }
    };
    class Tampering : public quenmark::http::HttpProcessor {
    public:
        bool processRequest(const HttpRequest& /*request*/, HttpResponse& response, std::istream& body,
                            std::shared_ptr<HttpConnection>& /*connection*/) override {
            handed.push_back({body.flags(), body.width(), body.precision(), body.exceptions(), body.rdstate(),
                              response.getStatusCode(), response.getBody()});
            body.exceptions(std::ios_base::goodbit);
            body >> std::hex >> std::noskipws >> std::setprecision(2) >> std::setw(9);
            body.setstate(std::ios_base::eofbit);
            response.setStatusCode(404);
            response.setBody("ok", false, false);
            return true;
        }
        std::vector<Handed> handed;  // on the connection's thread only, read once both responses are in
    };
    const auto tampering = std::make_shared<Tampering>();
    servingProcessor = tampering;
    const auto connection = connect();
    send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
    const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
    EXPECT_EQ(receive(2 * answer.size()), answer + answer);

    std::stringbuf empty;
    std::istream fresh(&empty);
    fresh.exceptions(std::ios_base::failbit);
    const Handed asNew{fresh.flags(), fresh.width(), fresh.precision(), fresh.exceptions(), fresh.rdstate(), 200, ""};
    ASSERT_EQ(tampering->handed.size(), 2u);
    EXPECT_TRUE(tampering->handed[0] == asNew);
    EXPECT_TRUE(tampering->handed[1] == asNew);
}

// Error replies

// The error reply cannot be built: the connection closes without a reply and says why.
TEST_F(HttpConnectionTest, AFailureWhileSendingAnErrorReplyClosesTheConnection) {
    const struct {
        const char* name;
        std::function<void()> fail;
        log4cplus::LogLevel level;
        const char* what;
    } rows[] = {
        {"system exception",
         [] { throw quenmark::QuenmarkException("prepare failed", __FILE__, __func__, __LINE__, 0); },
         log4cplus::TRACE_LOG_LEVEL, "prepare failed"},
        {"standard exception", [] { throw std::runtime_error("no memory left"); }, log4cplus::ERROR_LOG_LEVEL,
         "no memory left"},
    };
    for (const auto& row : rows) {
        logs.clear();
        const auto connection = connect({true, 16, 8});
        connection->failPrepare = row.fail;
        send(requestOfSize("/over", 100));
        const auto [reply, end] = receiveToEnd();
        EXPECT_EQ(reply, "") << row.name;
        EXPECT_EQ(end, error::eof) << row.name;
        EXPECT_EQ(logs.count(row.level, "Exception caught while sending error. Connection shutdown! Exception: "), 1u)
            << row.name << "\n"
            << logs.dump();
        EXPECT_TRUE(logs.contains(row.what)) << row.name;
    }
}

// A client that still sends when the error reply comes gets all of it and
// then the end of the stream, not a reset that can destroy the reply: the
// connection drops what follows until the client ends its side. Repeated, so
// that a race shows.
TEST_F(HttpConnectionTest, AnErrorReplyReachesAClientThatIsStillSending) {
    constexpr std::size_t extra = 256 * 1024;
    const struct {
        const char* name;
        std::string request;
        const std::string& reply;
        const char* reason;
    } rows[] = {
        {"header block far past the limit", "GET /over HTTP/1.1\r\nX-Long: " + std::string(extra, 'a'), k431,
         "Header too large!"},
        {"body after a refused Content-Length",
         "POST /over HTTP/1.1\r\nContent-Length: " + std::to_string(extra) + "\r\n\r\n" + std::string(extra, 'x'), k413,
         "Payload too long!"},
    };
    for (const auto& row : rows) {
        for (int round = 0; round < 20; ++round) {
            // Small buffers: the client is still sending when the reply comes.
            const auto connection = connect({true, 256, 64}, [&] {
                transport->socket().set_option(ip::tcp::socket::receive_buffer_size(32 * 1024));
                client->set_option(ip::tcp::socket::send_buffer_size(32 * 1024));
            });
            const auto seen = quenmark::test::sendWhileReadingToEnd(clientIo, *client, row.request);
            EXPECT_EQ(seen.received, row.reply) << row.name << ", round " << round;
            EXPECT_EQ(seen.end, error::eof) << row.name << ", round " << round;
            EXPECT_FALSE(seen.sent) << row.name << ", round " << round << ": " << seen.sent.message();
            // The client's end closes the connection, well before the idle time would.
            endSending();
            EXPECT_TRUE(waitUntil([&] { return connection->getCloseReason() == row.reason; },
                                  HttpConnection::kLingerIdleTime / 2))
                << row.name << ", round " << round;
        }
    }
    EXPECT_EQ(processor->count(), 0u);
}

// A refused client cannot hold the connection: it closes once the client
// has sent nothing for the idle time, or, however steadily it sends, once the
// linger's whole time has passed.
TEST_F(HttpConnectionTest, ARefusedClientThatDoesNotEndItsSideIsClosedAfterTheBound) {
    deadlines.lingerIdle = milliseconds(600);
    deadlines.linger = milliseconds(2000);
    const struct {
        const char* name;
        int sends;  // of 64 bytes, 50 ms apart, then nothing
        bool byIdleTime;
    } rows[] = {
        {"stops sending", 10, true},
        {"never stops sending", std::numeric_limits<int>::max(), false},
    };
    for (const auto& row : rows) {
        const auto connection = connect({true, 256, 64});
        const auto start = Clock::now();
        const std::string data(64, 'a');
        int sent = 0;
        error_code sendError = error::would_block;
        auto lastSent = start;
        boost::asio::steady_timer pause(clientIo);
        std::function<void()> sendMore = [&] {
            boost::asio::async_write(*client, boost::asio::buffer(data), [&](const error_code& ec, std::size_t) {
                if (ec) {
                    sendError = ec;
                    return;
                }
                lastSent = Clock::now();
                if (++sent == row.sends) {
                    sendError = error::eof;  // done
                    return;
                }
                pause.expires_after(milliseconds(50));
                pause.async_wait([&](const error_code&) { sendMore(); });
            });
        };
        send("GET /over HTTP/1.1\r\nX-Long: ");
        sendMore();
        quenmark::test::ReadUntilEnd read;
        quenmark::test::startReadToEnd(*client, read);
        // The reply and the end of the stream come at once; the sending ends when the close cuts it off.
        quenmark::test::finish(clientIo, *client, [&] { return read.ended && sendError != error::would_block; });
        EXPECT_TRUE(waitUntil([&] { return !connection->getCloseReason().empty(); })) << row.name;
        const auto closedAt = Clock::now();

        EXPECT_EQ(read.data, k431) << row.name;
        EXPECT_EQ(read.end, error::eof) << row.name;
        EXPECT_EQ(connection->getCloseReason(), "Header too large!") << row.name;
        if (row.byIdleTime) {
            EXPECT_EQ(sent, row.sends) << row.name;
            EXPECT_GE(closedAt - lastSent, deadlines.lingerIdle) << row.name;
            EXPECT_LT(closedAt - start, deadlines.linger) << row.name;
        } else {
            // It was still sending: the close cut it off.
            EXPECT_TRUE(sendError == error::connection_reset || sendError == error::broken_pipe)
                << row.name << ": " << sendError.message();
            EXPECT_GE(closedAt - start, deadlines.linger) << row.name;
        }
    }
}

// Bounded memory

// A client that pipelines requests without reading the answers must not make
// the connection queue every response: it reads the next request only once
// the queued responses have gone out.
TEST_F(HttpConnectionTest, ReadsNoFurtherRequestWhileLargeResponsesWaitToBeWritten) {
    const int requests = 3;
    const auto connection = connect({}, [&] {
        transport->socket().set_option(ip::tcp::socket::send_buffer_size(32 * 1024));
        client->set_option(ip::tcp::socket::receive_buffer_size(32 * 1024));
    });
    std::string pipeline;
    for (int i = 0; i < requests; ++i) {
        pipeline += "GET /big HTTP/1.1\r\n\r\n";
    }
    send(pipeline);
    ASSERT_TRUE(waitUntil([&] { return processor->count() >= 1; }));

    const std::string expected = ok(std::string(kBigBody, 'b'));
    const std::size_t total = expected.size() * requests;
    std::string received;
    std::vector<char> chunk(64 * 1024);
    bool failed = false;
    std::function<void()> readMore = [&] {
        client->async_read_some(boost::asio::buffer(chunk), [&](const error_code& ec, std::size_t n) {
            received.append(chunk.data(), n);
            processor->clientBytesRead += n;
            failed = static_cast<bool>(ec);
            if (!failed && received.size() < total) {
                readMore();
            }
        });
    };
    readMore();
    ASSERT_TRUE(quenmark::test::runUntil(clientIo, [&] { return failed || received.size() >= total; }));
    ASSERT_EQ(received.size(), total);
    for (int i = 0; i < requests; ++i) {
        EXPECT_TRUE(received.compare(i * expected.size(), expected.size(), expected) == 0) << i;
    }
    const auto seen = processor->requests();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(requests));
    // Request i is read only once all but the queue bound and the socket buffers
    // of the i earlier responses have reached the client.
    constexpr std::size_t slack = HttpConnection::kMaxQueuedResponseBytes + 512 * 1024;
    static_assert(kBigBody > slack, "a request read before the client has read anything must fail the check");
    for (int i = 1; i < requests; ++i) {
        EXPECT_GE(seen[i].clientBytesRead + slack, i * expected.size()) << i;
    }
}

/// Before each response writes a shared buffer of its own, which it reuses as reuse says once the write is done.
class SharedBufferProcessor : public quenmark::http::HttpProcessor {
public:
    static constexpr std::size_t kBufferBytes = 64 * 1024;

    explicit SharedBufferProcessor(std::function<void(std::vector<char>&)> reuse) : reuse(std::move(reuse)) {}

    bool processRequest(const HttpRequest& /*request*/, HttpResponse& response, std::istream& /*body*/,
                        std::shared_ptr<HttpConnection>& connection) override {
        auto buffer = std::make_shared<std::vector<char>>(kBufferBytes, 's');
        connection->write(buffer, buffer->size(), 0,
                          [buffer, reuse = reuse](const error_code&, std::size_t) { reuse(*buffer); });
        response.setBody("answer", false, false);
        return true;
    }

private:
    const std::function<void(std::vector<char>&)> reuse;
};

// A completed write's buffer is its owner's again: what the owner does with
// it must not change what the queue counts, or the count drifts until
// reading stops for good.
TEST(HttpConnectionWriteCountTest, ABufferReusedOnceWrittenLeavesTheQueueCountAsItWas) {
    const struct {
        const char* name;
        std::function<void(std::vector<char>&)> reuse;
    } rows[] = {
        {"grown", [](std::vector<char>& buffer) { buffer.reserve(4 * buffer.capacity()); }},
        {"freed",
         [](std::vector<char>& buffer) {
             buffer.clear();
             buffer.shrink_to_fit();
         }},
    };
    constexpr std::size_t requests = 12;  // the freed buffers of five would pass the queue bound
    const std::string answer = std::string(SharedBufferProcessor::kBufferBytes, 's') + ok("answer");
    std::string pipeline;
    std::string expected;
    for (std::size_t i = 0; i < requests; ++i) {
        pipeline += "GET /shared HTTP/1.1\r\n\r\n";
        expected += answer;
    }
    for (const auto& row : rows) {
        boost::asio::io_context io;
        const auto transport = std::make_shared<quenmark::test::MemoryTransport>(io, pipeline);
        const auto connection = std::make_shared<quenmark::test::PlainHttpConnection>(
            transport, true, 256, 64, std::make_shared<SharedBufferProcessor>(row.reuse));
        HttpConnection::Deadlines deadlines;
        // A connection that stops reading ends soon.
        deadlines.request = std::chrono::seconds(1);
        deadlines.drain = std::chrono::seconds(1);
        connection->setDeadlines(deadlines);
        connection->init();
        connection->postStartTransport({});
        io.run();
        EXPECT_EQ(transport->written.size() / answer.size(), requests) << row.name << ": answers";
        EXPECT_TRUE(transport->written == expected) << row.name;
        EXPECT_EQ(connection->getCloseReason(), error_code(error::eof).message()) << row.name;
    }
}

/// Answers every request as the service answers "GET /status": a 75-byte response. Keeps nothing.
class StatusProcessor : public quenmark::http::HttpProcessor {
public:
    bool processRequest(const HttpRequest& /*request*/, HttpResponse& response, std::istream& /*body*/,
                        std::shared_ptr<HttpConnection>& /*connection*/) override {
        response.setBody("1.3.1490.0", false, false);
        return true;
    }
};

/// For a child process that measures the heap: a started connection over TCP
/// on loopback that answers like "/status", with read limits of 256 and 64
/// bytes, and its client. Logging is off.
struct MeasuredConnection {
    MeasuredConnection()
        : transport(std::make_shared<TcpTransport>(pool.next(), nullptr)),
          client(quenmark::test::connectLoopback(clientIo, transport->socket())),
          connection(std::make_shared<quenmark::test::PlainHttpConnection>(transport, true, 256, 64,
                                                                           std::make_shared<StatusProcessor>())) {
        log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
        connection->init();
        connection->postStartTransport({});
    }

    quenmark::test::RunningPool pool{1};
    boost::asio::io_context clientIo;
    const std::shared_ptr<TcpTransport> transport;
    ip::tcp::socket client;
    const std::shared_ptr<quenmark::test::PlainHttpConnection> connection;
};

/// In a child process of its own: the heap that one connection holds once a
/// client has pipelined requests at it without reading until it stopped
/// reading. Exits 0 when that is within limit; writes the figure either way.
[[noreturn]] void measurePipeliningClient(std::size_t limit) {
    MeasuredConnection measured;
    auto& client = measured.client;
    auto& clientIo = measured.clientIo;
    const auto& connection = measured.connection;
    const std::string request = "GET /status HTTP/1.1\r\n\r\n";
    std::string pipeline;
    for (int i = 0; i < 100000; ++i) {
        pipeline += request;
    }
    // One request answered first, so that what every connection holds anyway is in place.
    boost::asio::write(client, boost::asio::buffer(request));
    const bool answered = quenmark::test::readBytes(clientIo, client, ok("1.3.1490.0").size()) == ok("1.3.1490.0");
    const auto reading = [&] { return onContext(connection, [&] { return connection->isReadPending(); }); };
    const bool waiting = waitUntil(reading);
    const std::size_t before = heapInUse();

    client.non_blocking(true);
    std::size_t sent = 0;
    const bool paused = waitUntil([&] {
        error_code ignored;
        sent += client.write_some(boost::asio::buffer(pipeline.data() + sent, pipeline.size() - sent), ignored);
        return !reading();
    });
    const std::size_t held = heapInUse() - before;
    std::fprintf(stderr, "answered %d, waiting %d, paused %d after %zu request bytes, heap held %zu bytes\n", answered,
                 waiting, paused, sent, held);
    std::fflush(stderr);
    // Without exit handlers: the pool's thread is still running.
    std::_Exit(answered && waiting && paused && held <= limit ? 0 : 1);
}

// A client that pipelines requests and never reads makes the connection
// queue responses until their records and buffers pass the bound; the
// connection then holds about the bound, whatever the responses' size.
TEST(HttpConnectionHeapDeathTest, AClientThatPipelinesAndNeverReadsMakesItHoldAboutTheQueueBound) {
    // Beyond the queue: the input buffer, which takes up to 64 KiB per read, and the last response.
    constexpr std::size_t limit = HttpConnection::kMaxQueuedResponseBytes + 128 * 1024;
    EXPECT_EXIT(measurePipeliningClient(limit), ::testing::ExitedWithCode(0), "heap held");
}

// Lifetime

TEST_F(HttpConnectionTest, AClosedConnectionIsDestroyed) {
    const struct {
        const char* name;
        std::string request;
        bool clientCloses;
    } rows[] = {
        {"after a response, closed by the client", "GET /a HTTP/1.1\r\n\r\n", true},
        {"after a 431", requestOfSize("/over", 300), false},
        {"after a parse failure", "get / HTTP/1.1\r\n\r\n", false},
    };
    for (const auto& row : rows) {
        std::weak_ptr<TestConnection> watch = connect({true, 256, 64});
        send(row.request);
        if (row.clientCloses) {
            ASSERT_TRUE(waitUntil([&] { return processor->count() > 0; }));
            client->close();
        }
        receiveToEnd();
        transport.reset();
        EXPECT_TRUE(waitUntil([&] { return watch.expired(); })) << row.name;
    }
}

// Log lines

// Paths and header values come from the client: written escaped, they cannot forge log lines.
TEST_F(HttpConnectionTest, ClientTextInTheLogIsEscaped) {
    const auto served = connect();
    send("GET /a\x1b[2K HTTP/1.1\r\nX-Note: one\rtwo\r\n\r\n");
    EXPECT_EQ(receive(ok("GET /a\x1b[2K body=").size()), ok("GET /a\x1b[2K body="));
    const auto refused = connect();
    send("get /b\x07 HTTP/1.1\r\n\r\n");
    receiveToEnd();

    EXPECT_TRUE(logs.contains("Requesting URI: /a\\x1b[2K")) << logs.dump();
    EXPECT_TRUE(logs.contains("not handled http header: 'X-Note: one\\rtwo'")) << logs.dump();
    EXPECT_TRUE(logs.contains("Not a valid HTTP request! Request was: get /b\\x07")) << logs.dump();
    for (const auto& event : logs.events()) {
        EXPECT_EQ(event.message.find_first_of("\x07\x1b"), std::string::npos) << event.message;
        EXPECT_EQ(event.message.find("one\rtwo"), std::string::npos) << event.message;
    }
}

// Reverse-proxy mode

TEST_F(HttpConnectionTest, ReverseProxyTakesTheClientAddressFromXForwardedFor) {
    const auto connection = connect();
    connection->setReverseProxy(true);
    send("GET /a HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\x1b[2K,10.0.0.2\r\n\r\n");
    EXPECT_EQ(receive(ok("GET /a body=").size()), ok("GET /a body="));
    EXPECT_EQ(connection->getRemoteIp(), "10.0.0.1\x1b[2K");
    EXPECT_EQ(connection->getRemotePort(), 0);
    EXPECT_TRUE(logs.contains("Reverse Proxy detected, using real client ip '10.0.0.1\\x1b[2K'.")) << logs.dump();

    send("GET /STATUS HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
    const std::string expected = ok("GET /STATUS body=") + ok("GET /b body=");
    EXPECT_EQ(receive(expected.size()), expected);
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, "Reverse Proxy detected, but no 'X-Forwarded-For' header found!"),
              1u)
        << logs.dump();
}

// Deadlines

/// What a paced client saw: the bytes read, how the stream ended (would_block while it had not) and the
/// chunks sent.
struct Paced {
    std::string received;
    error_code end = error::would_block;
    std::size_t sent = 0;
};

/// Sends chunks one by one, pause apart, while it reads until the server ends the stream or enough(received)
/// holds, bounded by kMaxTestWait. A failed send ends the sending.
Paced sendPaced(boost::asio::io_context& io, ip::tcp::socket& socket, const std::vector<std::string>& chunks,
                milliseconds pause, const std::function<bool(const std::string&)>& enough) {
    Paced result;
    boost::asio::steady_timer timer(io);
    bool sending = false;
    bool waiting = false;
    std::function<void()> sendNext = [&] {
        if (result.sent == chunks.size()) {
            return;
        }
        sending = true;
        boost::asio::async_write(socket, boost::asio::buffer(chunks[result.sent]),
                                 [&](const error_code& ec, std::size_t) {
                                     sending = false;
                                     if (ec) {
                                         return;
                                     }
                                     ++result.sent;
                                     waiting = true;
                                     timer.expires_after(pause);
                                     timer.async_wait([&](const error_code& waitError) {
                                         waiting = false;
                                         if (!waitError) {
                                             sendNext();
                                         }
                                     });
                                 });
    };
    quenmark::test::ReadUntilEnd read;
    quenmark::test::startReadToEnd(socket, read);
    sendNext();
    quenmark::test::finish(io, socket, [&] { return read.ended || enough(read.data); });
    // The operations still pending use the locals above: end them before returning.
    timer.cancel();
    socket.cancel();
    quenmark::test::finish(io, socket, [&] { return read.ended && !sending && !waiting; });
    result.received = read.data;
    result.end = read.end;
    return result;
}

std::vector<std::string> bytesOf(const std::string& text) {
    std::vector<std::string> bytes;
    for (const char c : text) {
        bytes.emplace_back(1, c);
    }
    return bytes;
}

// Each wait on the client has its deadline; when it runs out the connection
// closes without a reply, whatever the client still sends.
TEST_F(HttpConnectionTest, AClientThatKeepsTheConnectionWaitingIsClosedAtTheDeadline) {
    deadlines.request = milliseconds(600);
    deadlines.header = milliseconds(1000);
    deadlines.bodyIdle = milliseconds(600);
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        std::string reply;
        const char* deadline;
        milliseconds atLeast;
    } rows[] = {
        {"silent client", {}, "", "waiting for a request", deadlines.request},
        {"idle after a response",
         {"GET /a HTTP/1.1\r\n\r\n"},
         ok("GET /a body="),
         "waiting for a request",
         deadlines.request},
        // A byte every 200 ms, far within the request deadline, still ends at the header deadline.
        {"header block a byte at a time", bytesOf("GET /slow HTTP/1.1\r\nX-Pad: " + std::string(100, 'p')), "",
         "header block", deadlines.header},
        {"body stalls", {"POST /b HTTP/1.1\r\nContent-Length: 50\r\n\r\n0123456789"}, "", "body", deadlines.bodyIdle},
    };
    for (const auto& row : rows) {
        logs.clear();
        const auto start = Clock::now();
        const auto connection = connect();
        const auto seen =
            sendPaced(clientIo, *client, row.chunks, milliseconds(200), [](const std::string&) { return false; });
        const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        EXPECT_EQ(seen.received, row.reply) << row.name;
        EXPECT_EQ(seen.end, error::eof) << row.name;
        EXPECT_GE(elapsed.count(), row.atLeast.count()) << row.name;
        EXPECT_TRUE(closedAtDeadline(*connection, row.deadline)) << row.name << ": " << connection->getCloseReason();
        EXPECT_EQ(logs.count(log4cplus::DEBUG_LOG_LEVEL, std::string("Deadline ran out: ") + row.deadline), 1u)
            << row.name << "\n"
            << logs.dump();
        EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, ""), 0u) << row.name << "\n" << logs.dump();
    }
}

// The wait for a long deadline is pending when a shorter one follows: the shorter one still ends the connection
// in time, not when the long one would have.
TEST_F(HttpConnectionTest, ADeadlineShorterThanTheOneBeforeItRunsOutInTime) {
    deadlines.request = std::chrono::minutes(1);
    deadlines.header = milliseconds(600);
    deadlines.bodyIdle = milliseconds(600);
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        const char* deadline;
    } rows[] = {
        {"header block a byte at a time", bytesOf("GET /slow HTTP/1.1\r\nX-Pad: " + std::string(100, 'p')),
         "header block"},
        {"body stalls", {"POST /b HTTP/1.1\r\nContent-Length: 50\r\n\r\n0123456789"}, "body"},
    };
    for (const auto& row : rows) {
        const auto start = Clock::now();
        const auto connection = connect();
        const auto seen =
            sendPaced(clientIo, *client, row.chunks, milliseconds(200), [](const std::string&) { return false; });
        const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        EXPECT_EQ(seen.end, error::eof) << row.name;
        EXPECT_GE(elapsed.count(), 600) << row.name;
        EXPECT_TRUE(closedAtDeadline(*connection, row.deadline)) << row.name << ": " << connection->getCloseReason();
    }
}

// A client that is slow but never waits as long as a deadline keeps its connection.
TEST_F(HttpConnectionTest, AClientWithinTheDeadlinesKeepsItsConnection) {
    deadlines.request = milliseconds(1000);
    deadlines.header = milliseconds(1000);
    deadlines.bodyIdle = milliseconds(1000);
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        std::string replies;
    } rows[] = {
        {"keep-alive requests, each before the request deadline",
         std::vector<std::string>(5, "GET /a HTTP/1.1\r\n\r\n"),
         ok("GET /a body=") + ok("GET /a body=") + ok("GET /a body=") + ok("GET /a body=") + ok("GET /a body=")},
        // Each byte restarts the body's deadline.
        {"a body a byte at a time",
         [] {
             auto chunks = bytesOf("abcdef");
             chunks.insert(chunks.begin(), "POST /b HTTP/1.1\r\nContent-Length: 6\r\n\r\n");
             return chunks;
         }(),
         ok("POST /b body=abcdef")},
    };
    for (const auto& row : rows) {
        const auto connection = connect();
        const auto seen = sendPaced(clientIo, *client, row.chunks, milliseconds(350),
                                    [&](const std::string& received) { return received.size() >= row.replies.size(); });
        EXPECT_EQ(seen.received, row.replies) << row.name;
        EXPECT_EQ(seen.end, error::operation_aborted) << row.name << ": " << seen.end.message();
        EXPECT_EQ(seen.sent, row.chunks.size()) << row.name;
        EXPECT_TRUE(connection->getCloseReason().empty()) << row.name << ": " << connection->getCloseReason();
    }
}

// A client that never reads its responses cannot hold the connection either:
// while a response waits to go out, whether reading is paused for it or not,
// and once the client has ended its side, no write completes, and the
// connection closes when the deadline for the next one runs out. The wait for
// a request, far longer here, has not begun: a response is still going out.
TEST_F(HttpConnectionTest, AClientThatDoesNotReadItsResponsesIsClosedAtTheDeadline) {
    deadlines.request = std::chrono::minutes(1);
    deadlines.drain = milliseconds(600);
    const struct {
        const char* name;
        std::string requests;
        bool endsSending;
        const char* deadline;
    } rows[] = {
        {"ended its sending side", "GET /medium HTTP/1.1\r\n\r\n", true, "writing the last responses"},
        {"a response within the queue bound", "GET /medium HTTP/1.1\r\n\r\n", false, "waiting for the client to read"},
        {"pipelined past the queue bound", "GET /big HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\n", false,
         "waiting for the client to read"},
    };
    for (const auto& row : rows) {
        logs.clear();
        const auto before = processor->count();
        const auto connection = connect({}, [&] {
            transport->socket().set_option(ip::tcp::socket::send_buffer_size(32 * 1024));
            client->set_option(ip::tcp::socket::receive_buffer_size(32 * 1024));
        });
        send(row.requests);
        if (row.endsSending) {
            endSending();
        }
        EXPECT_TRUE(closedAtDeadline(*connection, row.deadline)) << row.name << ": " << connection->getCloseReason();
        EXPECT_EQ(
            logs.count(log4cplus::DEBUG_LOG_LEVEL, std::string("Deadline ran out: ") + row.deadline + " (600 ms)"), 1u)
            << row.name << "\n"
            << logs.dump();
        EXPECT_EQ(processor->count() - before, 1u) << row.name;
    }
}

// A client that reads its responses slowly but steadily is never taken for
// one that reads nothing or sends nothing: every write that goes out restarts
// the deadline for the next, and the wait for its next request starts only
// once nothing is left to write. It gets every response, however many
// deadlines that takes, and the wait for a request then runs in full.
TEST_F(HttpConnectionTest, AClientThatReadsSteadilyGetsEveryResponse) {
    std::string pipelined;
    for (int i = 0; i < 12; ++i) {
        pipelined += "GET /medium HTTP/1.1\r\n\r\n";
    }
    const std::string medium = ok(std::string(kMediumBody, 'm'));
    const struct {
        const char* name;
        std::string requests;
        std::size_t replies;
        HttpConnection::Deadlines deadlines;
        std::size_t readSize;  // read every 50 ms
    } rows[] = {
        // Reading paused until it has gone out, which takes longer than the request deadline.
        {"a response past the queue bound",
         "GET /big HTTP/1.1\r\n\r\n",
         ok(std::string(kBigBody, 'b')).size(),
         {minutes(1), seconds(1), minutes(1), minutes(1), seconds(5)},
         32 * 1024},
        // Many writes, each well within the deadline: all of them take about three.
        {"many responses",
         pipelined,
         12 * medium.size(),
         {minutes(1), seconds(1), minutes(1), minutes(1), milliseconds(600)},
         64 * 1024},
    };
    for (const auto& row : rows) {
        deadlines = row.deadlines;
        const auto connection = connect({}, [&] {
            transport->socket().set_option(ip::tcp::socket::send_buffer_size(32 * 1024));
            client->set_option(ip::tcp::socket::receive_buffer_size(32 * 1024));
        });
        send(row.requests);
        const auto seen = quenmark::test::readPaced(clientIo, *client, row.replies, row.readSize, milliseconds(50));
        EXPECT_EQ(seen.data.size(), row.replies) << row.name << ": " << connection->getCloseReason();
        EXPECT_TRUE(closedAtDeadline(*connection, "waiting for a request"))
            << row.name << ": " << connection->getCloseReason();
        // The last write completed a little before the client read the bytes the socket buffers held
        // (up to some 200 ms of reads); the request deadline leaves room for that and for a loaded machine.
        EXPECT_GE(Clock::now() - seen.lastByteAt, deadlines.request / 2) << row.name;
    }
}

// Bounded memory

// Bodies are held whole until their request is served; together they may
// hold only the budget. A body takes from it what its storage holds, which
// grows as the body arrives: a header block alone takes next to nothing. The
// budget comes back when a body has been consumed, when it is refused, and
// when its connection closes before that.
TEST_F(HttpConnectionTest, ABodyWhoseStorageWouldPassTheSharedBudgetGets503) {
    budget = std::make_shared<BodyBudget>(100000);
    const Limits limits{true, 256, 1024 * 1024};
    const std::size_t length = 40000;
    const std::string head = "POST /b HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    std::vector<std::shared_ptr<TestConnection>> connections;
    std::vector<std::unique_ptr<ip::tcp::socket>> clients;
    for (int i = 0; i < 2; ++i) {
        connections.push_back(connect(limits));
        send(head + std::string(length - 1000, 'x'));
        clients.push_back(std::move(client));
    }
    ASSERT_TRUE(waitUntil([&] { return budget->inUse() == 2 * length; })) << budget->inUse();

    const auto refused = connect(limits);
    send(head);
    constexpr std::size_t first = quenmark::transport::BodyBuffer::kFirstStorageBytes;
    ASSERT_TRUE(waitUntil([&] { return budget->inUse() == 2 * length + first; })) << budget->inUse();
    // Its storage grows with what arrives until the next growth would pass the budget.
    send(std::string(length / 2, 'x'));
    const auto [reply, end] = receiveToEnd();
    EXPECT_EQ(reply, k503);
    EXPECT_EQ(end, error::eof);
    endSending();
    EXPECT_TRUE(waitUntil([&] { return refused->getCloseReason() == "Body memory budget exhausted!"; }));
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, "Body memory budget exhausted! A body of 40000 bytes"), 1u)
        << logs.dump();
    EXPECT_TRUE(waitUntil([&] { return budget->inUse() == 2 * length; })) << budget->inUse();

    // The first body is finished and served: its part of the budget comes back.
    const std::string rest(1000, 'x');
    ASSERT_FALSE(quenmark::test::writeBytes(clientIo, *clients[0], rest));
    const std::string served = ok("POST /b body=" + std::string(length, 'x'));
    EXPECT_EQ(quenmark::test::readBytes(clientIo, *clients[0], served.size()), served);
    EXPECT_TRUE(waitUntil([&] { return budget->inUse() == length; })) << budget->inUse();

    const auto accepted = connect(limits);
    send(head + std::string(length, 'x'));
    EXPECT_EQ(receive(served.size()), served);

    // The second client leaves in the middle of its body.
    clients[1]->close();
    EXPECT_TRUE(waitUntil([&] { return budget->inUse() == 0; })) << budget->inUse();
    EXPECT_EQ(processor->count(), 2u);
}

/// Reads each body whole and answers with its length only.
class BodyLengthProcessor : public quenmark::http::HttpProcessor {
public:
    bool processRequest(const HttpRequest& /*request*/, HttpResponse& response, std::istream& body,
                        std::shared_ptr<HttpConnection>& /*connection*/) override {
        body.ignore(std::numeric_limits<std::streamsize>::max());
        response.setBody(std::to_string(body.gcount()), false, false);
        return true;
    }
};

/// True once the connection has read every byte that client sent: none waits in either socket.
bool takenWhole(ip::tcp::socket& client, ip::tcp::socket& serverSide) {
    return waitUntil([&] {
        int unsent = 0;
        return ::ioctl(client.native_handle(), TIOCOUTQ, &unsent) == 0 && unsent == 0 && serverSide.available() == 0;
    });
}

/// In a child process of its own: the heap that a connection holds while it drops what a refused client still
/// sends. Exits 0 when it grows by no more than limit while 64 MiB are dropped; writes the figure either way.
[[noreturn]] void measureRefusedSender(std::size_t limit) {
    MeasuredConnection measured;
    auto& client = measured.client;
    auto& clientIo = measured.clientIo;
    ip::tcp::socket& serverSide = measured.transport->socket();
    boost::asio::write(client, boost::asio::buffer("POST /status HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n"));
    const bool refused = quenmark::test::readBytes(clientIo, client, k413.size()) == k413;
    const std::string block(1024 * 1024, 'x');
    // The first block puts in place what the lingering close holds anyway.
    bool sent = !quenmark::test::writeBytes(clientIo, client, block) && takenWhole(client, serverSide);
    const std::size_t before = heapInUse();
    for (int i = 0; i < 64 && sent; ++i) {
        sent = !quenmark::test::writeBytes(clientIo, client, block);
    }
    sent = sent && takenWhole(client, serverSide);
    const std::size_t after = heapInUse();
    const std::size_t grown = after > before ? after - before : 0;
    std::fprintf(stderr, "refused %d, sent %d, heap grew by %zu bytes while 64 MiB were dropped\n", refused, sent,
                 grown);
    std::fflush(stderr);
    std::_Exit(refused && sent && grown <= limit ? 0 : 1);
}

// What a refused client still sends is read and dropped in a buffer that
// does not grow: the connection's memory stays flat however much comes.
TEST(HttpConnectionHeapDeathTest, WhatARefusedClientStillSendsIsDroppedWithoutBeingHeld) {
    EXPECT_EXIT(measureRefusedSender(64 * 1024), ::testing::ExitedWithCode(0), "heap grew by");
}

// Bodies as large as the service allows, all sent but their last byte: the
// budget holds twelve of them, the thirteenth gets 503 once its storage
// would pass it, and the twelve are served once their last byte is in.
TEST_F(HttpConnectionTest, ThirteenBodiesOfTwentyMebibytesLessOneGetExactlyOne503) {
    budget = std::make_shared<BodyBudget>(BodyBudget::kProcessLimitBytes);
    servingProcessor = std::make_shared<BodyLengthProcessor>();
    constexpr std::size_t length = 20 * 1024 * 1024 - 1;
    constexpr int bodies = 13;
    static_assert(bodies * length > BodyBudget::kProcessLimitBytes, "one body too many");
    static_assert((bodies - 1) * length <= BodyBudget::kProcessLimitBytes, "the others fit");
    const Limits limits{true, 256, length};
    const std::string head = "POST /b HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    std::vector<std::shared_ptr<TestConnection>> connections;
    std::vector<std::shared_ptr<TcpTransport>> transports;
    std::vector<std::unique_ptr<ip::tcp::socket>> clients;
    for (int i = 0; i < bodies; ++i) {
        connections.push_back(connect(limits));
        send(head);
        transports.push_back(transport);
        clients.push_back(std::move(client));
    }
    // The announced lengths alone take next to nothing of the budget.
    constexpr std::size_t first = quenmark::transport::BodyBuffer::kFirstStorageBytes;
    ASSERT_TRUE(waitUntil([&] { return budget->inUse() == bodies * first; })) << budget->inUse();

    const std::string data(length - 1, 'x');
    for (int i = 0; i < bodies - 1; ++i) {
        ASSERT_FALSE(quenmark::test::writeBytes(clientIo, *clients[i], data)) << i;
        ASSERT_TRUE(takenWhole(*clients[i], transports[i]->socket())) << i;
    }
    const auto refused = quenmark::test::sendWhileReadingToEnd(clientIo, *clients.back(), data);
    EXPECT_EQ(refused.received, k503);
    EXPECT_EQ(refused.end, error::eof) << refused.end.message();
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, "Body memory budget exhausted!"), 1u) << logs.dump();

    const std::string served = ok(std::to_string(length));
    for (int i = 0; i < bodies - 1; ++i) {
        ASSERT_FALSE(quenmark::test::writeBytes(clientIo, *clients[i], "x")) << i;
        EXPECT_EQ(quenmark::test::readBytes(clientIo, *clients[i], served.size()), served) << i;
    }
    EXPECT_TRUE(waitUntil([&] { return budget->inUse() == 0; })) << budget->inUse();
}

// The end of the client's stream and Connection: close

/// The client end of a connection under test, over TCP or TLS.
struct Peer {
    std::function<error_code(const std::string&)> send;
    std::function<void()> endSending;
    std::function<std::pair<std::string, error_code>()> readToEnd;
};

class HttpConnectionTlsTest : public HttpConnectionTest {
protected:
    void SetUp() override {
        HttpConnectionTest::SetUp();
        serverContext.use_certificate_chain(boost::asio::buffer(serverCertificate.certificatePem()));
        serverContext.use_private_key(boost::asio::buffer(serverCertificate.keyPem()), ssl::context::pem);
    }

    /// A started connection over TLS on loopback; the client end in client has not begun its handshake.
    std::shared_ptr<TestConnection> connectTls(const std::function<void()>& beforeStart = {}, Limits limits = {}) {
        tlsTransport = std::make_shared<SSLTransport>(pool.next(), serverContext, true, nullptr, "");
        connectClient(tlsTransport->socket());
        return startConnection(tlsTransport, limits, beforeStart);
    }

    /// A connection over TCP or TLS and its client, handshake done. With small socket buffers a large response
    /// is still being written when the client's next bytes arrive.
    std::pair<std::shared_ptr<TestConnection>, Peer> open(bool tls, bool smallBuffers, Limits limits = {}) {
        std::shared_ptr<TestConnection> connection;
        const auto shrink = [&](ip::tcp::socket& serverSide) {
            if (smallBuffers) {
                serverSide.set_option(ip::tcp::socket::send_buffer_size(32 * 1024));
                client->set_option(ip::tcp::socket::receive_buffer_size(32 * 1024));
            }
        };
        if (!tls) {
            connection = connect(limits, [&] { shrink(transport->socket()); });
            return {connection,
                    {[this](const std::string& data) { return quenmark::test::writeBytes(clientIo, *client, data); },
                     [this] { endSending(); }, [this] { return receiveToEnd(); }}};
        }
        connection = connectTls([&] { shrink(tlsTransport->socket()); }, limits);
        tlsClient = std::make_unique<quenmark::test::TlsClient>(std::move(*client), &authority);
        EXPECT_FALSE(tlsClient->handshakeError()) << tlsClient->handshakeError().message();
        return {connection,
                {[this](const std::string& data) { return tlsClient->send(data); },
                 [this] { EXPECT_FALSE(tlsClient->endSending()); }, [this] { return tlsClient->readToEnd(); }}};
    }

    const TestCertificate authority = TestCertificate::authority();
    const TestCertificate serverCertificate = authority.issue();
    ssl::context serverContext{ssl::context::tls_server};
    std::shared_ptr<SSLTransport> tlsTransport;
    std::unique_ptr<quenmark::test::TlsClient> tlsClient;
};

const char* transportName(bool tls) { return tls ? "TLS" : "TCP"; }

// A client that sends its requests and then ends its sending side (FIN, or
// close_notify over TLS) still gets every response whole, then the close.
TEST_F(HttpConnectionTlsTest, AClientThatEndsItsSendingSideGetsEveryResponse) {
    const std::string medium = ok(std::string(kMediumBody, 'm'));
    const std::string big = ok(std::string(kBigBody, 'b'));
    const struct {
        const char* name;
        std::string requests;
        std::string replies;
    } rows[] = {
        {"pipelined requests",
         "GET /a HTTP/1.1\r\n\r\nGET /medium HTTP/1.1\r\n\r\n" + post("/b", "xyz") + "GET /medium HTTP/1.1\r\n\r\n",
         ok("GET /a body=") + medium + ok("POST /b body=xyz") + medium},
        {"a large response being written", "GET /medium HTTP/1.1\r\n\r\n", medium},
        // Reading pauses while it waits; the end of the stream is seen once it is written.
        {"responses past the queue bound", "GET /big HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\n", big + big},
    };
    for (const bool tls : {false, true}) {
        for (const auto& row : rows) {
            auto [connection, peer] = open(tls, true);
            ASSERT_FALSE(peer.send(row.requests)) << transportName(tls) << ", " << row.name;
            peer.endSending();
            const auto [replies, end] = peer.readToEnd();
            EXPECT_EQ(replies.size(), row.replies.size()) << transportName(tls) << ", " << row.name;
            EXPECT_TRUE(replies == row.replies) << transportName(tls) << ", " << row.name;
            EXPECT_EQ(end, error::eof) << transportName(tls) << ", " << row.name << ": " << end.message();
            EXPECT_TRUE(waitUntil([connection = connection] { return connection->getCloseReason() == "End of file"; }))
                << transportName(tls) << ", " << row.name << ": " << connection->getCloseReason();
        }
    }
}

// A client that asks to close gets its response, saying so, and then the end
// of the stream; it can read until the connection ends. Requests after it are
// not served.
TEST_F(HttpConnectionTlsTest, ARequestThatAsksToCloseEndsTheConnectionAfterItsResponse) {
    const struct {
        const char* name;
        std::string request;
        bool closes;
    } rows[] = {
        {"Connection: close", "GET /c HTTP/1.1\r\nConnection: close\r\n\r\n", true},
        {"close among other options", "GET /c HTTP/1.1\r\nConnection: Keep-Alive, Close\r\n\r\n", true},
        {"HTTP/1.0", "GET /c HTTP/1.0\r\n\r\n", true},
        {"HTTP/1.0 with keep-alive", "GET /c HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        {"HTTP/1.1", "GET /c HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", false},
        {"HTTP/1.1 without Connection", "GET /c HTTP/1.1\r\n\r\n", false},
    };
    for (const bool tls : {false, true}) {
        for (const auto& row : rows) {
            const auto before = processor->count();
            auto [connection, peer] = open(tls, false);
            ASSERT_FALSE(peer.send(row.request + "GET /after HTTP/1.1\r\nConnection: close\r\n\r\n"))
                << transportName(tls) << ", " << row.name;
            const auto [replies, end] = peer.readToEnd();
            const std::string expected =
                row.closes ? okClosing("GET /c body=") : ok("GET /c body=") + okClosing("GET /after body=");
            EXPECT_EQ(replies, expected) << transportName(tls) << ", " << row.name;
            EXPECT_EQ(end, error::eof) << transportName(tls) << ", " << row.name << ": " << end.message();
            EXPECT_EQ(processor->count() - before, row.closes ? 1u : 2u) << transportName(tls) << ", " << row.name;
            peer.endSending();
            EXPECT_TRUE(waitUntil([connection = connection] {
                return connection->getCloseReason() == "Request asked to close the connection";
            })) << transportName(tls)
                << ", " << row.name << ": " << connection->getCloseReason();
        }
    }
}

// A client that sends its whole body before it reads, as many HTTP libraries
// do, still gets the error reply: the connection reads and drops the body,
// however large, until the client ends its side, and closes then.
TEST_F(HttpConnectionTlsTest, AnErrorReplyReachesAClientThatSendsItsWholeBodyFirst) {
    constexpr std::size_t length = 8 * 1024 * 1024;  // far more than the socket buffers hold
    const std::string request =
        "POST /b HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + std::string(length, 'x');
    const struct {
        const char* name;
        Limits limits;
        std::size_t budgetBytes;
        const std::string& reply;
        const char* reason;
    } rows[] = {
        {"body over the limit", {true, 256, 64}, length, k413, "Payload too long!"},
        {"body past the budget", {true, 256, length}, 1024 * 1024, k503, "Body memory budget exhausted!"},
    };
    for (const bool tls : {false, true}) {
        for (const auto& row : rows) {
            budget = std::make_shared<BodyBudget>(row.budgetBytes);
            auto [connection, peer] = open(tls, false, row.limits);
            const auto sent = peer.send(request);
            EXPECT_FALSE(sent) << transportName(tls) << ", " << row.name << ": " << sent.message();
            const auto [reply, end] = peer.readToEnd();
            EXPECT_EQ(reply, row.reply) << transportName(tls) << ", " << row.name;
            EXPECT_EQ(end, error::eof) << transportName(tls) << ", " << row.name << ": " << end.message();
            // The client's end closes the connection, well before the idle time would.
            peer.endSending();
            EXPECT_TRUE(
                waitUntil([connection = connection, &row] { return connection->getCloseReason() == row.reason; },
                          HttpConnection::kLingerIdleTime / 2))
                << transportName(tls) << ", " << row.name << ": " << connection->getCloseReason();
        }
    }
    EXPECT_EQ(processor->count(), 0u);
}

// The handshake has a deadline of its own; once it is done, the wait for a request has its deadline.
TEST_F(HttpConnectionTlsTest, AClientThatDoesNotFinishTheHandshakeIsClosedAtTheDeadline) {
    const struct {
        const char* name;
        std::string sent;  // before it stops
        bool handshake;
        milliseconds handshakeDeadline;
        const char* deadline;
    } rows[] = {
        {"silent client", "", false, milliseconds(600), "TLS handshake"},
        // The start of a handshake record that never ends.
        {"stops mid-handshake", std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11), false,
         milliseconds(600), "TLS handshake"},
        {"silent after the handshake", "", true, milliseconds(4000), "waiting for a request"},
    };
    deadlines.request = milliseconds(600);
    for (const auto& row : rows) {
        logs.clear();
        deadlines.handshake = row.handshakeDeadline;
        const auto start = Clock::now();
        const auto connection = connectTls();
        std::pair<std::string, error_code> seen;
        if (row.handshake) {
            quenmark::test::TlsClient peer(std::move(*client), &authority);
            ASSERT_FALSE(peer.handshakeError()) << row.name;
            seen = peer.readToEnd();
        } else {
            ASSERT_FALSE(quenmark::test::writeBytes(clientIo, *client, row.sent)) << row.name;
            seen = receiveToEnd();
        }
        EXPECT_EQ(seen.first, "") << row.name;
        EXPECT_EQ(seen.second, error::eof) << row.name << ": " << seen.second.message();
        const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        EXPECT_GE(elapsed.count(), (row.handshake ? deadlines.request : row.handshakeDeadline).count()) << row.name;
        EXPECT_TRUE(closedAtDeadline(*connection, row.deadline)) << row.name << ": " << connection->getCloseReason();
        EXPECT_EQ(logs.count(log4cplus::DEBUG_LOG_LEVEL, std::string("Deadline ran out: ") + row.deadline), 1u)
            << row.name << "\n"
            << logs.dump();
    }
}

// A flood of handshakes keeps a context busy, and the start posted after the
// accept runs late: the handshake deadline still counts from the accept, so a
// client that only begins once it has passed is not served.
TEST_F(HttpConnectionTlsTest, TheHandshakeDeadlineCountsFromTheAccept) {
    deadlines.handshake = milliseconds(600);
    std::promise<void> busyEnds;
    const auto connection = connectTls([&] {
        boost::asio::post(tlsTransport->getIOService(),
                          [ends = busyEnds.get_future()] { ends.wait_for(quenmark::test::kMaxTestWait); });
    });
    const auto posted = Clock::now();
    // The context stays busy until the deadline has passed.
    ASSERT_TRUE(waitUntil([&] { return Clock::now() > posted + deadlines.handshake; }));
    busyEnds.set_value();

    quenmark::test::TlsClient peer(std::move(*client), &authority);
    if (!peer.handshakeError()) {
        peer.send("GET /a HTTP/1.1\r\n\r\n");
        EXPECT_EQ(peer.readToEnd().first, "");
    }
    EXPECT_TRUE(closedAtDeadline(*connection, "TLS handshake")) << connection->getCloseReason();
    EXPECT_EQ(processor->count(), 0u);
}

// A flight of the client's that a busy context takes up only after the
// deadline gets no handshake work: no answer (no signature is made for a
// ClientHello, no session ticket follows a Finished), and the connection
// closes then, before the deadline's own wait, queued behind that work, runs.
TEST_F(HttpConnectionTlsTest, AFlightThatIsTakenUpPastTheDeadlineGetsNoHandshakeWork) {
    const struct {
        const char* name;
        bool serverHelloFirst;  // the client gets the server's first flight in time and sends its Finished late
        milliseconds handshakeDeadline;
    } rows[] = {
        {"ClientHello", false, milliseconds(600)},
        {"Finished", true, milliseconds(2000)},
    };
    ssl::context clientContext{ssl::context::tls_client};
    for (const auto& row : rows) {
        logs.clear();
        deadlines.handshake = row.handshakeDeadline;
        const auto connection = connectTls();
        const auto started = Clock::now();  // the start was posted before
        quenmark::test::MemoryTlsClient tls(clientContext.native_handle());
        const std::string flight = row.serverHelloFirst ? tls.runUntilLastFlight(clientIo, *client) : tls.step();
        ASSERT_EQ(tls.isDone(), row.serverHelloFirst) << row.name;
        // Once the handshake waits for the flight, its context stays busy past the deadline.
        quenmark::test::runOn(tlsTransport->getIOService(), [] {});
        std::promise<void> busyEnds;
        boost::asio::post(tlsTransport->getIOService(),
                          [ends = busyEnds.get_future()] { ends.wait_for(quenmark::test::kMaxTestWait); });
        ASSERT_FALSE(quenmark::test::writeBytes(clientIo, *client, flight)) << row.name;
        ASSERT_TRUE(waitUntil([&] { return Clock::now() > started + row.handshakeDeadline; })) << row.name;
        busyEnds.set_value();

        const auto [received, end] = receiveToEnd();
        EXPECT_EQ(received.size(), 0u) << row.name;
        EXPECT_TRUE(end == error::eof || end == error::connection_reset) << row.name << ": " << end.message();
        EXPECT_TRUE(closedAtDeadline(*connection, "TLS handshake")) << row.name << ": " << connection->getCloseReason();
        EXPECT_EQ(logs.count(log4cplus::DEBUG_LOG_LEVEL, "Deadline ran out: TLS handshake"), 1u) << row.name << "\n"
                                                                                                 << logs.dump();
        EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, ""), 0u) << row.name << "\n" << logs.dump();
    }
}

}  // namespace
