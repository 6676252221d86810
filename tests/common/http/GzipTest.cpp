/*
 * Checks that gzipCompress output decodes both with gzipDecompress and with zlib's own gzip
 * inflater, and that it writes a fixed single-member header. It also checks that gzipDecompress
 * throws on input that is not a whole, intact gzip stream. Inputs are seeded pseudo-random bytes,
 * which barely compress, and repeated byte ramps or zero runs, which compress well, sized below,
 * at and far above the 4096-byte buffer of the zlib reader.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>
#include <string>

#include "common/http/Gzip.hpp"

namespace {

using quenmark::http::gzipCompress;
using quenmark::http::gzipDecompress;

std::string randomBytes(std::size_t size, unsigned seed) {
    // A fixed seed makes every run produce the same bytes, so a failing row can be reproduced.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(random() & 0xff);
    }
    return bytes;
}

std::string everyByteValue(std::size_t repetitions) {
    std::string bytes;
    for (std::size_t r = 0; r < repetitions; ++r) {
        for (int value = 0; value < 256; ++value) {
            bytes.push_back(static_cast<char>(value));
        }
    }
    return bytes;
}

/// Inflates with zlib directly, as any other gzip reader would.
std::string inflateWithZlib(const std::string& data) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib accept only a gzip wrapper, so a raw deflate or zlib
    // stream fails here rather than passing.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        throw std::runtime_error("inflateInit2");
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string result;
    char buffer[4096];
    int status = Z_OK;
    // inflate returns Z_OK while it makes progress. The loop ends on Z_STREAM_END or on any other
    // status, such as Z_BUF_ERROR for cut-off input, and only Z_STREAM_END counts as success
    // below.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        status = inflate(&stream, Z_NO_FLUSH);
        result.append(buffer, sizeof(buffer) - stream.avail_out);
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) {
        throw std::runtime_error("inflate");
    }
    return result;
}

TEST(GzipTest, RoundTripsBinaryData) {
    struct Row {
        const char* name;
        std::string data;
    };
    const Row rows[] = {
        {"empty", ""},
        {"one zero byte", std::string(1, '\0')},
        {"every byte value", everyByteValue(1)},
        {"random, smaller than one buffer", randomBytes(1000, 1)},
        {"random, exactly one buffer", randomBytes(4096, 2)},
        {"random, many buffers", randomBytes(300000, 3)},
        {"compressible, many buffers", everyByteValue(4000)},
        {"long run of zeros", std::string(1 << 20, '\0')},
    };
    for (const auto& row : rows) {
        const std::string compressed = gzipCompress(row.data);
        EXPECT_EQ(gzipDecompress(compressed), row.data) << row.name;
        EXPECT_EQ(inflateWithZlib(compressed), row.data) << row.name;
    }
}

TEST(GzipTest, WritesOneMemberWithoutNameAndTime) {
    const std::string compressed = gzipCompress("hello");
    // A gzip member has a 10-byte header and an 8-byte trailer, so 18 bytes is the least any
    // output can have.
    ASSERT_GE(compressed.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8b);
    EXPECT_EQ(compressed[2], 8);                               // deflate
    EXPECT_EQ(compressed[3], 0);                               // no name, no comment
    EXPECT_EQ(compressed.substr(4, 4), std::string(4, '\0'));  // modification time 0
}

TEST(GzipTest, RejectsDataThatIsNotGzip) {
    const std::string valid = gzipCompress(randomBytes(2000, 4));
    std::string corrupted = valid;
    // XOR with 0x55 always changes the byte, here one in the middle of the compressed body.
    corrupted[corrupted.size() / 2] = static_cast<char>(corrupted[corrupted.size() / 2] ^ 0x55);
    // The rows are text without the gzip magic, a stream cut in half, a stream with one altered
    // byte, and a bare four-byte header with no body or trailer.
    const std::string rows[] = {"plain text", valid.substr(0, valid.size() / 2), corrupted,
                                std::string("\x1f\x8b\x08\x00", 4)};
    for (const auto& data : rows) {
        EXPECT_THROW(gzipDecompress(data), std::exception) << data.size();
    }
}

}  // namespace
