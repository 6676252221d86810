#include "common/connection/BodyBuffer.hpp"

#include <algorithm>

namespace quenmark::transport {

BodyBuffer::BodyBuffer(std::size_t length) : storage(length) { setg(storage.data(), storage.data(), storage.data()); }

void BodyBuffer::fillFrom(std::streambuf& source) {
    const auto available = static_cast<std::size_t>(std::max<std::streamsize>(source.in_avail(), 0));
    const std::size_t n = std::min(available, storage.size() - filled);
    commit(static_cast<std::size_t>(source.sgetn(storage.data() + filled, static_cast<std::streamsize>(n))));
}

boost::asio::mutable_buffers_1 BodyBuffer::freeSpace() {
    return boost::asio::mutable_buffers_1(storage.data() + filled, storage.size() - filled);
}

void BodyBuffer::commit(std::size_t n) {
    filled += std::min(n, storage.size() - filled);
    setg(storage.data(), gptr(), storage.data() + filled);
}

}  // namespace quenmark::transport
