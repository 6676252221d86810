// Feeds arbitrary bytes, split into reads as the input says, to the chunk
// reader of a connection upgraded to chunked transfer, with a data callback
// that reads as the input says. Besides the sanitizers' findings it checks
// the results against a chunk parser of its own: the callback's reads put
// together give a prefix of the chunks, each call is offered exactly what is
// left of its chunk, and nothing but the upgrade's answer is written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/UpgradedConnection.hpp"

namespace {

using quenmark::fuzz::fail;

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

// Each call is offered what its chunk has left, and its reads put the chunks together in order.
void checkCalls(const std::vector<quenmark::fuzz::Call>& calls, const std::vector<std::string>& chunks) {
    std::size_t chunk = 0;
    std::size_t offset = 0;
    for (const auto& call : calls) {
        if (chunk >= chunks.size() || call.length != chunks[chunk].size() - offset ||
            chunks[chunk].compare(offset, call.read.size(), call.read) != 0) {
            fail();
        }
        offset += call.read.size();
        if (offset == chunks[chunk].size()) {
            ++chunk;
            offset = 0;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto outcome = quenmark::fuzz::run(data, size, kUpgrade, false);
    if (outcome) {
        if (outcome->written != kAnswer) {
            fail();
        }
        checkCalls(outcome->calls, expectedChunks(outcome->plan.stream));
    }
    return 0;
}
