/*
 * Holds one queued write as an owned string or as a shared buffer with an end, works out the slice
 * from offset still to send, passes the outcome to the stored handler and counts the memory the
 * record pins.
 */
#include "common/transport/WriteBuffers.hpp"

namespace quenmark::utils {

namespace {

// make_shared places the record behind its control block: a vtable pointer and two counts.
constexpr std::size_t kControlBlockBytes = sizeof(void*) + 2 * sizeof(int);

}  // namespace

WriteBuffers::WriteBuffers(std::string data, std::size_t offset, transport::IoHandler handler)
    : data(std::move(data)), useData(true), handler(std::move(handler)), offset(offset) {}

WriteBuffers::WriteBuffers(Buffer buffer, std::size_t size, std::size_t offset, transport::IoHandler handler)
    : buffer(std::move(buffer)), size(size), useData(false), handler(std::move(handler)), offset(offset) {}

std::optional<boost::asio::const_buffer> WriteBuffers::bytes() const {
    const char* const begin = useData ? data.data() : (buffer ? buffer->data() : nullptr);
    const std::size_t available = useData ? data.size() : (buffer ? buffer->size() : 0);
    const std::size_t end = useData ? data.size() : size;
    // Rejects an end past the available bytes or an offset past the end: size 10 on an 8-byte
    // buffer, or offset 5 with end 4, gives nullopt; a null buffer has 0 available, so only size 0
    // with offset 0 passes there.
    if (end > available || offset > end) {
        return std::nullopt;
    }
    // Nothing left to send gives an empty buffer rather than nullopt, so a finished record stays
    // apart from a broken one.
    if (end == offset) {
        return boost::asio::const_buffer();
    }
    return boost::asio::const_buffer(begin + offset, end - offset);
}

void WriteBuffers::complete(const boost::system::error_code& ec, std::size_t bytesTransferred) const {
    if (handler) {
        handler(ec, bytesTransferred);
    }
}

std::size_t WriteBuffers::heldBytes() const noexcept {
    // A string holds its capacity and the terminating null.
    const std::size_t storage = useData ? data.capacity() + 1 : (buffer ? buffer->capacity() : 0);
    // E.g. a string of 5 characters with capacity 15 counts 16 storage bytes, plus the record and
    // its control block.
    return kControlBlockBytes + sizeof(WriteBuffers) + storage;
}

}  // namespace quenmark::utils
