#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <streambuf>
#include <vector>

namespace quenmark::transport {

/// Storage of its own for one request body that did not come whole with its
/// header block: the body is read into it and read back through a
/// std::istream, and its memory goes with it once the request has been served
/// (the connection's input buffer would keep the capacity of the largest body
/// for the connection's life). The storage grows as the body arrives, each
/// time to double, up to the body's length, so that it follows the bytes sent
/// rather than the length announced. Reading back sees only the bytes filled in.
class BodyBuffer : public std::streambuf {
public:
    /// The storage a body gets first, unless it is shorter.
    static constexpr std::size_t kFirstStorageBytes = 4096;

    /// For a body of length bytes; holds no storage yet.
    explicit BodyBuffer(std::size_t length);
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;

    /// The storage held, in bytes.
    std::size_t capacity() const noexcept { return storage.size(); }
    /// The storage the next growth makes: room for atLeast bytes, and double the present storage, but at least
    /// kFirstStorageBytes and at most the body's length.
    std::size_t grownCapacity(std::size_t atLeast) const noexcept;
    /// Grows the storage to capacity bytes, keeping what it holds.
    void growTo(std::size_t capacity);
    /// True when the storage has no room left: it must grow before the next read.
    bool full() const noexcept { return filled == storage.size(); }
    /// Moves up to the missing bytes from the front of source into the body, as far as the storage has room.
    void fillFrom(std::streambuf& source);
    /// The room left in the storage; commit what a read put there.
    boost::asio::mutable_buffers_1 freeSpace();
    /// Counts n bytes read into freeSpace as part of the body.
    void commit(std::size_t n);
    /// True once every byte of the body is in.
    bool complete() const noexcept { return filled == length; }

private:
    const std::size_t length;
    std::vector<char> storage;
    std::size_t filled = 0;
};

}  // namespace quenmark::transport
