// Feeds arbitrary bytes, split into reads as the input says, to the chunk
// reader of a connection upgraded to chunked transfer, with a data callback
// that reads as the input says. Besides the sanitizers' findings it checks
// the results against a chunk parser of its own: the callback gets every
// chunk up to the one that ends the stream, each call offered exactly what
// is left of its chunk, until a call throws or reads nothing or the last call
// of a chunk says stop; nothing but the upgrade's answer is written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/UpgradedConnection.hpp"

namespace {

using quenmark::fuzz::require;

const std::string kUpgrade = "POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
constexpr std::size_t kMaxLine = 1024;  // "\r\n" included
constexpr std::uint64_t kMaxChunk = 10485760;

/// The chunk length on a line, or nothing when it is no length the connection takes.
std::optional<std::uint64_t> lengthOf(const std::string& line) {
    std::uint64_t value = 0;
    for (const char c : line) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint64_t>(digit);
        if (value > kMaxChunk) {
            return std::nullopt;
        }
    }
    if (value == 0) {
        return std::nullopt;
    }
    return value;
}

/// The chunks a connection must hand over: up to the first line that ends the stream, or the end of the
/// whole chunks.
std::vector<std::string> expectedChunks(const std::string& stream) {
    std::vector<std::string> chunks;
    std::size_t at = 0;
    for (;;) {
        const std::size_t lineEnd = stream.find("\r\n", at);
        if (lineEnd == std::string::npos || lineEnd + 2 - at > kMaxLine) {
            return chunks;
        }
        const auto length = lengthOf(stream.substr(at, lineEnd - at));
        const std::size_t data = lineEnd + 2;
        if (!length || stream.size() - data < *length + 2) {
            return chunks;
        }
        chunks.push_back(stream.substr(data, *length));
        at = data + *length + 2;
    }
}

/// The calls the connection must make: each chunk is offered until it has been read whole, and the stream
/// ends after a chunk whose last call says stop, or at a call that throws or reads nothing.
std::vector<quenmark::fuzz::Call> expectedCalls(const quenmark::fuzz::Plan& plan,
                                                const std::vector<std::string>& chunks) {
    std::vector<quenmark::fuzz::Call> calls;
    for (const auto& chunk : chunks) {
        std::size_t offset = 0;
        bool stops = false;
        while (offset < chunk.size()) {
            const auto [call, read] = quenmark::fuzz::plannedCall(plan, calls.size(), chunk, offset);
            calls.push_back(call);
            if (read.throws(call.length) || read.want == 0) {
                return calls;
            }
            offset += read.want;
            stops = read.stops;
        }
        if (stops) {
            return calls;
        }
    }
    return calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto plan = quenmark::fuzz::Plan::parse(data, size);
    if (plan) {
        const auto outcome = quenmark::fuzz::run(*plan, kUpgrade, false);
        require(outcome.written == kAnswer, "nothing but the upgrade's answer is written");
        require(outcome.calls == expectedCalls(*plan, expectedChunks(plan->stream)),
                "the callback gets every chunk, offered what is left of it, until the stream ends");
    }
    return 0;
}
