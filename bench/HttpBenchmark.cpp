/*
 * Times three HTTP message-model paths with Google Benchmark: parsing a browser-sized header
 * block, serialising a fixed response, and one full parse, answer, serialise and reset cycle on a
 * reused request and response. Each loop hands a result to DoNotOptimize so the compiler cannot
 * drop the measured work.
 */
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "common/http/HttpParser.hpp"
#include "common/http/HttpRequest.hpp"
#include "common/http/HttpResponse.hpp"

namespace {

using quenmark::http::HttpParser;
using quenmark::http::HttpRequest;
using quenmark::http::HttpResponse;

// What a desktop browser sends for a navigation: about 500 bytes, 10 headers.
const std::string kBrowserRequest =
    "GET /v1/sendWOL/QUE6QkI6Q0M6REQ6RUU6RkY/c2VjcmV0 HTTP/1.1\r\n"
    "Host: wol.example.test:1444\r\n"
    "User-Agent: ExampleBrowser/128.0 (X11; Linux x86_64; rv:128.0) ExampleEngine/20100101\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=6f1c2a9e0b7d4c3a; theme=dark\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "\r\n";

void parseBrowserRequest(benchmark::State& state) {
    for (auto _ : state) {
        HttpRequest request(nullptr);
        std::istringstream in(kBrowserRequest);
        HttpParser::parseRequestHeaders(request, in);
        // Touching the parsed URI keeps the parse observable; without it the whole loop body could
        // be discarded.
        benchmark::DoNotOptimize(request.getUri().data());
    }
    // Iterations times the request length, so the report reads as header bytes parsed per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBrowserRequest.size()));
}
BENCHMARK(parseBrowserRequest);

void writeResponse(benchmark::State& state) {
    // Request and response are built once outside the loop, so only writeResponse and the stream
    // are timed.
    const HttpRequest request(nullptr);
    HttpResponse response(nullptr, 200, "text/plain", "utf-8");
    response.setServer("OrvoWolProxy");
    response.setCacheControl("no-store");
    response.setDateTime(1700000000);
    response.setBody("1.3.1490.0", false, false);
    for (auto _ : state) {
        std::ostringstream out;
        HttpResponse::writeResponse(request, response, out);
        // str() copies the buffer on each pass, so that copy is part of the measured time.
        benchmark::DoNotOptimize(out.str().size());
    }
}
BENCHMARK(writeResponse);

// The message-model work a keep-alive connection does per "GET /status" as
// wrk sends it: parse, answer as the status handler does, serialise into a
// string, put a fresh request in place and reset the response.
void serveStatusRequest(benchmark::State& state) {
    const std::string text = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:14443\r\n\r\n";
    HttpRequest request(nullptr);
    HttpResponse response(nullptr, 200, "text/plain", "");
    // One buffer serves the whole run: str(text) replaces its contents and rewinds it each pass,
    // and a new istream is laid over it.
    std::stringbuf input;
    for (auto _ : state) {
        input.str(text);
        std::istream in(&input);
        HttpParser::parseRequestHeaders(request, in);
        response.setStatusCode(200);
        response.setContentType("text/plain");
        response.setBody("1.3.1490.0", false, false);
        std::string data;
        HttpResponse::writeResponse(request, response, data);
        benchmark::DoNotOptimize(data.data());
        // Putting a fresh request in place and resetting the response are timed too, since each
        // pass has to start again from the same state.
        request = HttpRequest(nullptr);
        response.reset();
    }
}
BENCHMARK(serveStatusRequest);

}  // namespace

BENCHMARK_MAIN();
