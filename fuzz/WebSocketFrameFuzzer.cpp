// Feeds arbitrary bytes, split into reads as the input says, to the frame
// reader of a connection upgraded to WebSocket, with a data callback that
// reads as the input says. Besides the sanitizers' findings it checks the
// results against a frame parser of its own: up to the frame that ends the
// stream, the callback gets every data payload, demasked, and the connection
// answers every ping with a pong and a close with its echo, and otherwise
// closes with a close frame of its own; a call that throws ends the stream
// there, and one that says stop ends it once the frames that had arrived
// with its own are handled.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/UpgradedConnection.hpp"

namespace {

using quenmark::fuzz::require;

const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
const std::string kAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Version: 13\r\n\r\n";
const std::string kOwnClose = "\x88\x02\x03\xe8";

/// What the connection acts on: a whole frame (its opcode and demasked payload), or a frame that makes it
/// fail (kFails), with the stream offset by which enough of it has arrived for that.
struct Frame {
    int opcode;
    std::string payload;
    std::size_t end;
};
constexpr int kFails = -1;

std::string serverFrame(std::uint8_t first, const std::string& payload) {
    std::string frame(1, static_cast<char>(first));
    const std::uint64_t n = payload.size();
    int lengthBytes = 0;
    if (n < 126) {
        frame += static_cast<char>(n);
    } else if (n <= 0xffff) {
        frame += static_cast<char>(126);
        lengthBytes = 2;
    } else {
        frame += static_cast<char>(127);
        lengthBytes = 8;
    }
    for (int shift = 8 * (lengthBytes - 1); shift >= 0; shift -= 8) {
        frame += static_cast<char>((n >> shift) & 0xff);
    }
    return frame + payload;
}

/// Reads the frames of a stream as the connection takes them, up to the first that ends the stream (a
/// close or a failing frame) or the end of the whole frames.
class FrameParser {
public:
    FrameParser(const std::string& stream, std::uint64_t limit) : stream(stream), limit(limit) {}

    std::vector<Frame> parse() {
        std::vector<Frame> frames;
        while (const auto frame = next()) {
            frames.push_back(*frame);
            if (frame->opcode == 8 || frame->opcode == kFails) {
                break;
            }
        }
        return frames;
    }

private:
    bool take(std::size_t n, std::string& out) {
        if (stream.size() - at < n) {
            return false;
        }
        out = stream.substr(at, n);
        at += n;
        return true;
    }

    // The next frame; nothing when the stream ends before it does.
    std::optional<Frame> next() {
        std::string head;
        if (!take(2, head)) {
            return std::nullopt;
        }
        const bool fin = (head[0] & 0x80) != 0;
        const int opcode = head[0] & 0x0f;
        const bool masked = (head[1] & 0x80) != 0;
        std::uint64_t length = head[1] & 0x7f;
        if (length >= 126) {
            std::string extended;
            if (!take(length == 126 ? 2 : 8, extended)) {
                return std::nullopt;
            }
            length = 0;
            for (const char byte : extended) {
                length = length << 8 | static_cast<std::uint8_t>(byte);
            }
        }
        if (length > limit) {
            return Frame{kFails, "", at};  // refused as soon as its length is known
        }
        std::string key(4, '\0');
        std::string payload;
        if ((masked && !take(4, key)) || !take(length, payload)) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
        }
        if (fin && opcode == 0) {
            fragmented = 0;
        } else if (!fin && opcode != 0) {
            if (fragmented != 0) {
                return Frame{kFails, "", at};  // a second opening fragment
            }
            fragmented = opcode;
        }
        const bool known = opcode <= 2 || (opcode >= 8 && opcode <= 10);
        return Frame{known ? opcode : kFails, payload, at};
    }

    const std::string& stream;
    const std::uint64_t limit;
    std::size_t at = 0;
    int fragmented = 0;
};

/// What the connection must make of the frames. Each read brings the next piece of the plan (the
/// connection asks for more than a piece holds); then the connection acts on every frame that has
/// arrived, and reads again unless the last of them was a data frame whose call said stop. A call that
/// throws, a failing frame and the end of the stream end it with its own close frame, a close with the
/// echo.
quenmark::fuzz::Outcome expectedOutcome(const quenmark::fuzz::Plan& plan, const std::vector<Frame>& frames) {
    quenmark::fuzz::Outcome outcome{{}, kAnswer};
    std::size_t arrived = 0;
    std::size_t next = 0;
    for (std::size_t read = 0;; ++read) {
        if (arrived == plan.stream.size()) {
            outcome.written += kOwnClose;
            return outcome;
        }
        const std::size_t piece =
            plan.pieces.empty() ? kUpgrade.size() : plan.pieces[std::min(read, plan.pieces.size() - 1)];
        arrived = std::min(plan.stream.size(), arrived + std::max<std::size_t>(piece, 1));
        bool goOn = true;
        for (; next < frames.size() && frames[next].end <= arrived; ++next) {
            const Frame& frame = frames[next];
            if (frame.opcode == kFails) {
                outcome.written += kOwnClose;
                return outcome;
            }
            if (frame.opcode == 8) {
                outcome.written += serverFrame(0x88, frame.payload);
                return outcome;
            }
            goOn = true;
            if (frame.opcode == 9) {
                outcome.written += serverFrame(0x8a, frame.payload);
            } else if (frame.opcode <= 2) {
                const auto [call, how] = quenmark::fuzz::plannedCall(plan, outcome.calls.size(), frame.payload, 0);
                outcome.calls.push_back(call);
                if (how.throws(call.length)) {
                    outcome.written += kOwnClose;
                    return outcome;
                }
                goOn = !how.stops;
            }
        }
        if (!goOn) {
            return outcome;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto plan = quenmark::fuzz::Plan::parse(data, size);
    if (plan) {
        const auto outcome = quenmark::fuzz::run(*plan, kUpgrade, true);
        const std::uint64_t limit = plan->limitsOn ? quenmark::fuzz::kMaxPayload : 0x7fffffff;
        require(outcome == expectedOutcome(*plan, FrameParser(plan->stream, limit).parse()),
                "every payload reaches the callback and every ping, close and end is answered, "
                "until the callback stops or throws");
    }
    return 0;
}
