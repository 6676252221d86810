/*
 * Shows a masked payload from a framed source buffer as demasked bytes, one block of at most
 * kBlockSize at a time. attach binds the source and key and empties the get area. underflow
 * consumes the previous block from the source, then demasks the source's next readable bytes into
 * the local buffer. xsgetn copies across refills but consumes only what the reader took. pending
 * ties these together: it counts the bytes shown but not yet consumed from the source.
 */
#include "common/connection/DemaskingStreamBuf.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quenmark::transport {

DemaskingStreamBuf::DemaskingStreamBuf()
    : boost::asio::basic_streambuf<std::allocator<char>>((std::numeric_limits<std::size_t>::max)()) {
    // The get area points at the local buffer, empty, so the first read goes through underflow.
    setg(buffer.data(), buffer.data(), buffer.data());
}

void DemaskingStreamBuf::attach(basic_framed_streambuf<std::allocator<char>>& sourceIn, const MaskKey& key) {
    source = &sourceIn;
    maskKey = key;
    pending = 0;
    setg(buffer.data(), buffer.data(), buffer.data());
}

void DemaskingStreamBuf::detach() {
    source = nullptr;
    pending = 0;
    setg(buffer.data(), buffer.data(), buffer.data());
}

DemaskingStreamBuf::int_type DemaskingStreamBuf::underflow() {
    if (source == nullptr) {
        return traits_type::eof();
    }
    // Consuming the whole previous block first keeps each block at a multiple of kBlockSize in the
    // payload, which the key index in demask relies on.
    source->consumeInFrame(pending);
    pending = 0;
    // A negative in_avail counts as nothing readable, so the refill yields eof.
    const auto available = std::max<std::streamsize>(source->in_avail(), 0);
    const std::size_t count = std::min(static_cast<std::size_t>(available), kBlockSize);
    demask(static_cast<const char*>(source->data().data()), count);
    setg(buffer.data(), buffer.data(), buffer.data() + count);
    pending = count;
    return count == 0 ? traits_type::eof() : traits_type::to_int_type(buffer[0]);
}

// Every block starts at a payload offset that is a multiple of 4, so key byte
// i % 4 belongs to block byte i.
void DemaskingStreamBuf::demask(const char* from, std::size_t count) {
    std::uint32_t key32 = 0;
    std::memcpy(&key32, maskKey.data(), sizeof key32);
    std::size_t i = 0;
    // Example: count 10 XORs bytes 0 to 7 as two words, then bytes 8 and 9 with key bytes 0 and 1.
    for (; i + sizeof key32 <= count; i += sizeof key32) {
        std::uint32_t word = 0;
        std::memcpy(&word, from + i, sizeof word);
        word ^= key32;
        std::memcpy(buffer.data() + i, &word, sizeof word);
    }
    for (; i < count; ++i) {
        buffer[i] = static_cast<char>(from[i] ^ static_cast<char>(maskKey[i % maskKey.size()]));
    }
}

std::streamsize DemaskingStreamBuf::xsgetn(char_type* destination, std::streamsize count) {
    std::streamsize delivered = 0;
    while (delivered < count) {
        if (gptr() == egptr() && traits_type::eq_int_type(underflow(), traits_type::eof())) {
            break;
        }
        const auto step = std::min<std::streamsize>(count - delivered, egptr() - gptr());
        std::memcpy(destination + delivered, gptr(), static_cast<std::size_t>(step));
        gbump(static_cast<int>(step));
        delivered += step;
    }
    // Give up what the reader has taken of the current block, but nothing more.
    const std::size_t taken = pending - static_cast<std::size_t>(egptr() - gptr());
    if (source != nullptr) {
        source->consumeInFrame(taken);
    }
    pending -= taken;
    return delivered;
}

}  // namespace quenmark::transport
