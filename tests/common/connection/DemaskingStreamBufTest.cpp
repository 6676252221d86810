/*
 * Tests DemaskingStreamBuf, which reads one masked payload out of a basic_framed_streambuf and
 * yields it unmasked. The key is applied byte by byte from the payload start, and the payload is
 * read in blocks of kBlockSize. Bytes leave the source only at a refill or after a bulk read, and
 * never beyond what has been delivered. The end of the frame reads as end of stream. attach starts
 * a new payload with a new key.
 */
#include <gtest/gtest.h>

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "common/connection/DemaskingStreamBuf.hpp"
#include "common/connection/basic_framed_streambuf.hpp"

namespace {

using quenmark::transport::DemaskingStreamBuf;
using Input = basic_framed_streambuf<std::allocator<char>>;

constexpr std::size_t kBlock = DemaskingStreamBuf::kBlockSize;
const DemaskingStreamBuf::MaskKey kKey = {0x37, 0xfa, 0x21, 0x3d};

// Builds a byte pattern whose i/251 term keeps it from repeating every 256 bytes, so a byte taken
// from the wrong offset shows up.
std::string payloadOf(std::size_t size) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    }
    return payload;
}

// The key index counts from the payload start, so the stream buffer must keep the key position
// across block refills.
std::string masked(const std::string& payload, const DemaskingStreamBuf::MaskKey& key) {
    std::string out = payload;
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char>(out[i] ^ static_cast<char>(key[i % 4]));
    }
    return out;
}

/// One step of a reader: n single-byte gets, or a bulk read of n bytes.
struct Step {
    bool single;
    std::size_t n;
};

// The reader may mix single bytes and bulk reads in any way across the block
// boundaries; the source never gives up more than has been delivered nor
// anything past the payload.
TEST(DemaskingStreamBufTest, DemasksAcrossRefillsWithMixedReads) {
    // Two full blocks plus 1000 bytes force two refills and a final partial block.
    const std::size_t size = 2 * kBlock + 1000;
    const struct {
        const char* name;
        std::vector<Step> steps;
    } rows[] = {
        {"one bulk read", {{false, size}}},
        {"single bytes", {{true, size}}},
        {"bulk to one short of a block, then single bytes over it", {{false, kBlock - 1}, {true, 3}, {false, size}}},
        {"single bytes, then a bulk read over two blocks", {{true, 5}, {false, kBlock * 2}, {true, 1}, {false, size}}},
        {"odd bulk reads", {{false, 7}, {false, 1673}, {false, 1}, {true, 2}, {false, 3001}, {false, size}}},
    };
    const std::string payload = payloadOf(size);
    // Bytes written after the frame must still be in the source at the end, which shows nothing
    // past the payload was read.
    const std::string next = "next frame";
    for (const auto& row : rows) {
        Input input;
        std::ostream(&input) << masked(payload, kKey) << next;
        // Limits what the stream buffer can see to the masked payload.
        input.beginFrame(size);
        DemaskingStreamBuf demasking;
        demasking.attach(input, kKey);
        std::istream reader(&demasking);

        std::string seen;
        for (const auto& step : row.steps) {
            if (step.single) {
                // Stops at end of stream, so a step longer than what is left takes only what
                // remains.
                for (std::size_t i = 0; i < step.n && reader.peek() != std::char_traits<char>::eof(); ++i) {
                    seen += static_cast<char>(reader.get());
                }
            } else {
                std::string chunk(step.n, '\0');
                reader.read(chunk.data(), static_cast<std::streamsize>(step.n));
                chunk.resize(static_cast<std::size_t>(reader.gcount()));
                seen += chunk;
                // A read that ran short at the end sets eof and failbit; clearing them lets the
                // next steps run.
                reader.clear();
                // After a bulk read the source stands right after the last byte delivered.
                EXPECT_EQ(size - static_cast<std::size_t>(input.in_avail()), seen.size()) << row.name;
            }
            // size minus in_avail is what has left the source; after single-byte reads it may
            // trail what was seen, but it never passes it.
            EXPECT_LE(size - static_cast<std::size_t>(input.in_avail()), seen.size()) << row.name;
        }
        EXPECT_EQ(seen, payload) << row.name;
        // Lifts the frame limit so the bytes after the payload become visible.
        input.resetFrame();
        ASSERT_GE(input.size(), next.size()) << row.name;
        EXPECT_EQ(std::string(static_cast<const char*>(input.data().data()) + input.size() - next.size(), next.size()),
                  next)
            << row.name;
    }
}

TEST(DemaskingStreamBufTest, SingleBytesAreGivenUpAtTheNextRefill) {
    const std::string payload = payloadOf(kBlock + 10);
    Input input;
    std::ostream(&input) << masked(payload, kKey);
    input.beginFrame(payload.size());
    DemaskingStreamBuf demasking;
    demasking.attach(input, kKey);
    std::istream reader(&demasking);

    // One get fills the first block, but the source still holds every payload byte.
    EXPECT_EQ(reader.get(), static_cast<unsigned char>(payload[0]));
    // The first block is shown, but none of it has been given up yet.
    EXPECT_EQ(static_cast<std::size_t>(input.in_avail()), payload.size());
    reader.ignore(static_cast<std::streamsize>(kBlock - 1));
    // This get needs a refill, which takes the kBlock shown bytes from the source and leaves
    // kBlock+10-kBlock = 10.
    EXPECT_EQ(reader.get(), static_cast<unsigned char>(payload[kBlock]));
    EXPECT_EQ(static_cast<std::size_t>(input.in_avail()), 10u);
}

TEST(DemaskingStreamBufTest, AZeroKeyLeavesThePayloadUnchangedAndTheEndThrows) {
    const std::string payload = "unmasked \r\n payload";
    Input input;
    std::ostream(&input) << payload << "after";
    input.beginFrame(payload.size());
    DemaskingStreamBuf demasking;
    demasking.attach(input, {});
    std::istream reader(&demasking);
    // With failbit raising exceptions, reading past the frame throws instead of only setting a
    // flag.
    reader.exceptions(std::ios_base::failbit);

    std::string seen(payload.size(), '\0');
    reader.read(seen.data(), static_cast<std::streamsize>(seen.size()));
    EXPECT_EQ(seen, payload);
    char past = 0;
    // The byte after the payload lies outside the frame, so the read fails even though after is in
    // the source.
    EXPECT_THROW(reader.read(&past, 1), std::ios_base::failure);
}

// A new payload starts with an empty block and the key from its first byte.
TEST(DemaskingStreamBufTest, AttachStartsAFreshPayload) {
    const DemaskingStreamBuf::MaskKey other = {1, 2, 3, 4};
    Input input;
    std::ostream(&input) << masked("abcdef", kKey) << masked("ghij", other);
    DemaskingStreamBuf demasking;
    std::istream reader(&demasking);

    input.beginFrame(6);
    demasking.attach(input, kKey);
    EXPECT_EQ(reader.get(), 'a');
    EXPECT_EQ(reader.get(), 'b');
    // Whatever of the six-byte frame is still in the source is consumed below, so the input stands
    // at the second payload.
    const auto rest = input.in_avail();
    input.resetFrame();
    input.consume(static_cast<std::size_t>(rest));

    input.beginFrame(4);
    // Reattaching drops what was left of the first block and applies the new key from the first
    // byte of the new payload.
    demasking.attach(input, other);
    std::string seen(4, '\0');
    reader.read(seen.data(), 4);
    EXPECT_EQ(seen, "ghij");
}

}  // namespace
