// The request header parser fed as the HTTP connection feeds it: the bytes up
// to the first "\r\n\r\n" within the header limit form the block, whatever
// follows stays buffered behind it, and the parser reads from an istream over
// that buffer that throws on failbit. No SecureOn password may reach the
// parser's log lines.

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/connection/AuthInfo.hpp"
#include "common/connection/basic_framed_streambuf.hpp"
#include "common/http/HttpParser.hpp"
#include "common/http/HttpRequest.hpp"
#include "common/http/HttpResponse.hpp"
#include "common/utils/HttpParsingException.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {

using quenmark::fuzz::require;
using quenmark::http::HttpRequest;

// The service's standard header limit.
constexpr std::size_t kMaxHeaderSize = 49152;

/// Keeps the messages of the logger it is attached to; one thread only.
class MessageCollector : public log4cplus::Appender {
public:
    ~MessageCollector() override { destructorImpl(); }
    void close() override {}
    std::vector<std::string> messages;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override { messages.push_back(event.getMessage()); }
};

MessageCollector& parserMessages() {
    static auto* const collector = [] {
        auto* created = new MessageCollector;
        log4cplus::Logger::getInstance("HttpParser").addAppender(log4cplus::SharedAppenderPtr(created));
        return created;
    }();
    return *collector;
}

/// Whether text goes on past the "/" that ends the MAC part of a Wake-on-LAN
/// path; a header line's excerpt may still be closed by its quote.
bool showsSecureOnPassword(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const std::string_view route = "/v1/sendwol/";
    const auto found = lower.find(route);
    const auto slash = found == std::string::npos ? found : lower.find('/', found + route.size());
    if (slash == std::string::npos) {
        return false;
    }
    const auto rest = std::string_view(text).substr(slash + 1);
    return !rest.empty() && rest != "'";
}

void requireNoSecureOnPasswordLogged() {
    for (const auto& message : parserMessages().messages) {
        require(!showsSecureOnPassword(message), "no SecureOn password in the parser's log lines");
    }
    parserMessages().messages.clear();
}

// What the connection does with a parsed request before and after the processor.
void useRequest(HttpRequest& request) {
#define QUENMARK_FUZZ_TOUCH_LIST(Name, field) static_cast<void>(request.get##Name##List());
    QUENMARK_HTTP_HEADER_LIST_FIELDS(QUENMARK_FUZZ_TOUCH_LIST)
    QUENMARK_HTTP_REQUEST_LIST_FIELDS(QUENMARK_FUZZ_TOUCH_LIST)
#undef QUENMARK_FUZZ_TOUCH_LIST
    static_cast<void>(request.getDateTime());
    static_cast<void>(request.getIfModifiedSinceTime());
    static_cast<void>(request.hasCookie("session"));
    static_cast<void>(request.getQueryParameter("a"));
    static_cast<void>(request.isPreflightRequest());
    quenmark::http::HttpResponse response(request.getAuthInfo(), 200, "text/plain", "1.3.1490.0");
    std::ostringstream out;
    quenmark::http::HttpResponse::writeResponse(request, response, out);
}

/// Where the header block that starts the buffered bytes ends; 0 when there is none within the limit.
std::size_t headerBlockSize(const basic_framed_streambuf<>& input) {
    const std::string_view bytes(static_cast<const char*>(input.data().data()), input.size());
    const auto terminator = bytes.substr(0, kMaxHeaderSize).find("\r\n\r\n");
    return terminator == std::string_view::npos ? 0 : terminator + 4;
}

/// Parses and uses the next request and drops its body; false when the connection would stop here.
bool serveNext(basic_framed_streambuf<>& input) {
    const std::size_t blockSize = headerBlockSize(input);
    if (blockSize == 0) {
        return false;  // the connection answers 431 or waits for more
    }
    const std::size_t before = input.size();
    HttpRequest request(std::make_shared<quenmark::authentication::AuthInfo>());
    try {
        std::istream stream(&input);
        stream.exceptions(std::ios_base::failbit);
        quenmark::http::HttpParser::parseRequestHeaders(request, stream);
    } catch (const quenmark::http::HttpParsingException&) {
        requireNoSecureOnPasswordLogged();
        return false;  // closed without a reply
    }
    requireNoSecureOnPasswordLogged();
    // The body is read from right after the block: the parser must never take bytes of it.
    require(before - input.size() <= blockSize, "the parser reads no further than the header block");
    useRequest(request);
    const std::size_t length = request.getContentLength();
    if (length > input.size()) {
        return false;
    }
    input.consume(length);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quenmark::fuzz::logEverythingNowhere();
    parserMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    basic_framed_streambuf<> input;
    const auto buffer = input.prepare(size);
    std::copy(data, data + size, static_cast<char*>(buffer.data()));
    input.commit(size);
    // Pipelined requests: each header block starts where the previous body ended.
    while (serveNext(input)) {
    }
    return 0;
}
