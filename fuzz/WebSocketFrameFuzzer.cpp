// Feeds arbitrary bytes, split into reads as the input says, to the frame
// reader of a connection upgraded to WebSocket, with a data callback that
// reads as the input says. Besides the sanitizers' findings it checks the
// results against a frame parser of its own: the callback sees a prefix of
// the data payloads, demasked, and the connection writes a prefix of the
// pongs and the close echo, then at most its own close frame, and nothing
// after a close frame.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/UpgradedConnection.hpp"

namespace {

using quenmark::fuzz::fail;

const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
const std::string kAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Version: 13\r\n\r\n";
const std::string kOwnClose = "\x88\x02\x03\xe8";

/// What a connection must make of the frames: the data payloads it hands over and the frames it answers
/// with, in order, up to the first frame that stops it or the end of the whole frames.
struct Expected {
    std::vector<std::string> payloads;
    std::vector<std::string> answers;
};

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

/// Reads a frame at 'at'; false when the stream ends first or the frame stops the connection.
class FrameParser {
public:
    FrameParser(const std::string& stream, std::uint64_t limit) : stream(stream), limit(limit) {}

    Expected parse() {
        Expected expected;
        while (next()) {
            if (opcode <= 2) {
                expected.payloads.push_back(payload);
            } else if (opcode == 9) {
                expected.answers.push_back(serverFrame(0x8a, payload));
            } else if (opcode == 8) {
                expected.answers.push_back(serverFrame(0x88, payload));
                break;
            } else if (opcode != 10) {
                break;
            }
        }
        return expected;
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

    bool next() {
        std::string head;
        if (!take(2, head)) {
            return false;
        }
        const bool fin = (head[0] & 0x80) != 0;
        opcode = head[0] & 0x0f;
        const bool masked = (head[1] & 0x80) != 0;
        std::uint64_t length = head[1] & 0x7f;
        if (length >= 126) {
            std::string extended;
            if (!take(length == 126 ? 2 : 8, extended)) {
                return false;
            }
            length = 0;
            for (const char byte : extended) {
                length = length << 8 | static_cast<std::uint8_t>(byte);
            }
        }
        std::string key(4, '\0');
        if (length > limit || (masked && !take(4, key)) || !take(length, payload)) {
            return false;
        }
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
        }
        if (fin && opcode == 0) {
            fragmented = 0;
        } else if (!fin && opcode != 0) {
            if (fragmented != 0) {
                return false;
            }
            fragmented = opcode;
        }
        return true;
    }

    const std::string& stream;
    const std::uint64_t limit;
    std::size_t at = 0;
    int opcode = 0;
    int fragmented = 0;
    std::string payload;
};

/// The frames the connection wrote, split by their lengths.
std::vector<std::string> splitFrames(const std::string& written) {
    std::vector<std::string> frames;
    std::size_t at = 0;
    while (at < written.size()) {
        if (written.size() - at < 2 || (written[at + 1] & 0x80) != 0) {
            fail();
        }
        std::uint64_t length = written[at + 1] & 0x7f;
        std::size_t headSize = 2;
        if (length >= 126) {
            headSize += length == 126 ? 2 : 8;
            if (written.size() - at < headSize) {
                fail();
            }
            length = 0;
            for (std::size_t i = at + 2; i < at + headSize; ++i) {
                length = length << 8 | static_cast<std::uint8_t>(written[i]);
            }
        }
        if (written.size() - at - headSize < length) {
            fail();
        }
        frames.push_back(written.substr(at, headSize + length));
        at += headSize + length;
    }
    return frames;
}

void checkPayloads(const std::vector<quenmark::fuzz::Call>& calls, const std::vector<std::string>& payloads) {
    if (calls.size() > payloads.size()) {
        fail();
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].length != payloads[i].size() || payloads[i].compare(0, calls[i].read.size(), calls[i].read) != 0) {
            fail();
        }
    }
}

void checkWritten(const std::string& written, const std::vector<std::string>& answers) {
    if (written.compare(0, kAnswer.size(), kAnswer) != 0) {
        fail();
    }
    const auto frames = splitFrames(written.substr(kAnswer.size()));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const bool last = i + 1 == frames.size();
        const bool expected = i < answers.size() && frames[i] == answers[i];
        if (!expected && !(last && frames[i] == kOwnClose)) {
            fail();
        }
        if (frames[i][0] == '\x88' && !last) {
            fail();  // something went out after a close frame
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto outcome = quenmark::fuzz::run(data, size, kUpgrade, true);
    if (outcome) {
        const std::uint64_t limit = outcome->plan.limitsOn ? quenmark::fuzz::kMaxPayload : 0x7fffffff;
        const Expected expected = FrameParser(outcome->plan.stream, limit).parse();
        checkPayloads(outcome->calls, expected.payloads);
        checkWritten(outcome->written, expected.answers);
    }
    return 0;
}
