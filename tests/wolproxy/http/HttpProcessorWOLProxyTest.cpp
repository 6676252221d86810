/*
 * Checks the handler factory's registry and the way HttpProcessorWOLProxy routes a request to the
 * handler that takes it. The factory is a process-wide singleton: each createHandlers call gives
 * new handler objects ordered by registered name, and a name can be registered only once. The
 * processor tests send requests with no connection and an empty body, then read the status,
 * content type and body from one reused response. For WOL requests that fail, the tests check the
 * captured log lines to see which step failed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "common/connection/HttpConnection.hpp"
#include "common/http/HttpRequest.hpp"
#include "common/http/HttpResponse.hpp"
#include "common/utils/StringUtils.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/NetworkNamespace.hpp"
#include "wolproxy/include/appcontext/AppContextOrvoWolProxy.hpp"
#include "wolproxy/include/http/HttpHandlerFactory.hpp"
#include "wolproxy/include/http/HttpHandlerStatus.hpp"
#include "wolproxy/include/http/HttpProcessorWOLProxy.hpp"

namespace quenmark::http {
namespace {

// The handlers register themselves before main. This test names neither
// handler type, so it also shows that the linker kept their sources.
TEST(HttpHandlerFactoryTest, BothHandlersRegisterThemselvesAndComeInNameOrder) {
    // The registry is shared by every test in the process, so the failed registration further down
    // leaves the count at two here as well.
    auto& factory = HttpHandlerFactory::getInstance();
    const auto handlers = factory.createHandlers();
    ASSERT_EQ(handlers.size(), 2u);
    const HttpRequest status(nullptr, "GET", "/status", "", "1.1");
    // The WOL route takes the MAC address base64url-encoded as the path segment after
    // /v1/sendWOL/.
    const HttpRequest wol(nullptr, "GET", "/v1/sendWOL/" + utils::base64UrlEncode("AA:BB:CC:DD:EE:FF"), "", "1.1");
    EXPECT_TRUE(handlers[0]->canHandle(status));
    EXPECT_FALSE(handlers[0]->canHandle(wol));
    EXPECT_TRUE(handlers[1]->canHandle(wol));
    EXPECT_FALSE(handlers[1]->canHandle(status));
    // Each call makes new handlers: every connection has its own.
    EXPECT_NE(factory.createHandlers()[0], handlers[0]);
}

TEST(HttpHandlerFactoryTest, ATakenNameKeepsItsHandler) {
    auto& factory = HttpHandlerFactory::getInstance();
    // registerHandler returns false for a name already taken, and index 1 still holds the WOL
    // handler, since it still refuses /status.
    EXPECT_FALSE(factory.registerHandler<HttpHandlerStatus>("HttpHandlerWOL"));
    const auto handlers = factory.createHandlers();
    ASSERT_EQ(handlers.size(), 2u);
    EXPECT_FALSE(handlers[1]->canHandle(HttpRequest(nullptr, "GET", "/status", "", "1.1")));
}

class HttpProcessorWOLProxyTest : public test::LogCaptureFixture {
protected:
    /// Runs one request through the processor; the response arrives reset, as the connection hands it over.
    HttpResponse& process(const std::string& method, const std::string& uri) {
        const HttpRequest request(nullptr, method, uri, "", "1.1");
        // The fixture reuses one response across rows, so each request starts from a reset one;
        // processRequest must return true even for 404 and 500 answers.
        response.reset();
        std::istringstream body;
        std::shared_ptr<transport::HttpConnection> connection;
        EXPECT_TRUE(processor.processRequest(request, response, body, connection)) << method << " " << uri;
        return response;
    }

    HttpProcessorWOLProxy processor;
    HttpResponse response{nullptr, 200, "text/plain", ""};
};

TEST_F(HttpProcessorWOLProxyTest, RoutesRequestsToTheFirstHandlerThatTakesThem) {
    const std::string mac = utils::base64UrlEncode("AA:BB:CC:DD:EE:FF");
    const struct {
        const char* name;
        std::string method;
        std::string uri;
        int status;
        std::string contentType;
        std::string body;
    } rows[] = {
        {"status", "GET", "/status", 200, "text/plain", "1.3.1490.0"},
        {"status in capitals", "GET", "/STATUS", 200, "text/plain", "1.3.1490.0"},
        {"status by POST", "POST", "/status", 200, "text/plain", "1.3.1490.0"},
        {"status by DELETE", "DELETE", "/status", 200, "text/plain", "1.3.1490.0"},
        {"OPTIONS on status", "OPTIONS", "/status", 204, "", ""},
        {"OPTIONS on the WOL route", "OPTIONS", "/v1/sendWOL/" + mac, 204, "", ""},
        {"OPTIONS elsewhere", "OPTIONS", "/nothing", 404, "text/plain", ""},
        {"unknown path", "GET", "/nothing", 404, "text/plain", ""},
        {"below status", "GET", "/status/more", 404, "text/plain", ""},
        {"WOL prefix alone", "GET", "/v1/sendWOL", 404, "text/plain", ""},
        {"WOL prefix without version", "GET", "/sendWOL/" + mac, 404, "text/plain", ""},
    };
    for (const auto& row : rows) {
        const auto& answer = process(row.method, row.uri);
        EXPECT_EQ(answer.getStatusCode(), row.status) << row.name;
        EXPECT_EQ(answer.getContentType(), row.contentType) << row.name;
        EXPECT_EQ(answer.getBody(), row.body) << row.name;
    }
}

// Without a running Wake-on-LAN manager every WOL request fails; what matters
// here is why, which the log tells.
TEST_F(HttpProcessorWOLProxyTest, AnswersWolRequestsThatCannotBeSentWith500) {
    const std::string mac = utils::base64UrlEncode("AA:BB:CC:DD:EE:FF");
    const struct {
        const char* name;
        std::string uri;
        const char* error;
    } rows[] = {
        {"MAC outside the alphabet", "/v1/sendWOL/QUE6QkI.", "Cannot decode mac address! Error: "},
        {"password outside the alphabet", "/v1/sendWOL/" + mac + "/a.b", "Cannot decode secureON password! Error: "},
        {"MAC of five parts", "/v1/sendWOL/" + utils::base64UrlEncode("AA:BB:CC:DD:EE"),
         "Sending Wake On Lan packet failed!"},
        {"prefix in capitals", "/V1/SENDWOL/" + utils::base64UrlEncode("AA:BB:CC:DD:EE"),
         "Sending Wake On Lan packet failed!"},
    };
    for (const auto& row : rows) {
        // The log is cleared for each row, so the final WARN check sees only the last row: a
        // capitalised prefix is still routed to WOL and reaches the MAC format check.
        logs.clear();
        const auto& answer = process("GET", row.uri);
        EXPECT_EQ(answer.getStatusCode(), 500) << row.name;
        EXPECT_EQ(answer.getBody(), "") << row.name;
        EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, row.error), 1u) << row.name << "\n" << logs.dump();
    }
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, "MAC address in wrong format"), 1u) << logs.dump();
}

// A full packet queue is a passing state, not a fault: 503, and the WARN says why.
TEST_F(HttpProcessorWOLProxyTest, AnswersWolRequestsWith503WhileThePacketQueueIsFull) {
    QUENMARK_ENTER_PRIVATE_NETWORK_OR_SKIP();  // nothing is sent, and would not leave the test if it were
    auto& manager = pelorvowebservices::AppContextOrvoWolProxy::instance().getWolManager();
    // With a queue limit of zero set before init, even the first packet finds the queue full,
    // which gives 503 with a warning and no ERROR.
    manager.setMaxQueuedPackets(0);
    ASSERT_TRUE(manager.init());
    const auto& answer = process("GET", "/v1/sendWOL/" + utils::base64UrlEncode("AA:BB:CC:DD:EE:FF"));
    EXPECT_EQ(answer.getStatusCode(), 503);
    EXPECT_EQ(answer.getBody(), "");
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, "The magic packet queue is full"), 1u) << logs.dump();
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, ""), 0u) << logs.dump();
    // The manager belongs to the process-wide context, so it is shut down before the test returns.
    manager.shutdown();
}

}  // namespace
}  // namespace quenmark::http
