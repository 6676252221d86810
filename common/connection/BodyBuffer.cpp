/*
 * Stores a body in a vector that the streambuf reads from: the get area runs from the storage
 * start to filled, so reads see only committed bytes. Bytes enter through freeSpace plus commit or
 * through fillFrom; once full, grownCapacity and growTo enlarge the storage and rebind the get
 * pointers to it.
 */
#include "common/connection/BodyBuffer.hpp"

#include <algorithm>

namespace quenmark::transport {

BodyBuffer::BodyBuffer(std::size_t lengthIn) : length(lengthIn) {}

std::size_t BodyBuffer::grownCapacity(std::size_t atLeast) const noexcept {
    // E.g. length 10000 with 4096 held and atLeast 100 gives 8192; with 8192 held the next growth
    // is capped at 10000.
    return std::min(length, std::max({atLeast, 2 * storage.size(), kFirstStorageBytes}));
}

void BodyBuffer::growTo(std::size_t capacity) {
    // The read offset is taken before resizing, as reallocation invalidates the old pointers.
    const auto consumed = gptr() - eback();
    storage.reserve(capacity);  // exactly that much: resize alone may take more
    storage.resize(capacity);
    setg(storage.data(), storage.data() + consumed, storage.data() + filled);
}

void BodyBuffer::fillFrom(std::streambuf& source) {
    const auto available = static_cast<std::size_t>(std::max<std::streamsize>(source.in_avail(), 0));
    // Capped at the room left, so nothing is written past the storage; a negative in_avail counts
    // as nothing.
    const std::size_t n = std::min(available, storage.size() - filled);
    commit(static_cast<std::size_t>(source.sgetn(storage.data() + filled, static_cast<std::streamsize>(n))));
}

boost::asio::mutable_buffers_1 BodyBuffer::freeSpace() {
    return boost::asio::mutable_buffers_1(storage.data() + filled, storage.size() - filled);
}

void BodyBuffer::commit(std::size_t n) {
    // Clamped to the room left, so filled never passes the storage size.
    filled += std::min(n, storage.size() - filled);
    setg(storage.data(), gptr(), storage.data() + filled);
}

}  // namespace quenmark::transport
