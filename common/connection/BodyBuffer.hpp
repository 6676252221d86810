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
/// for the connection's life). Reading back sees only the bytes filled in.
class BodyBuffer : public std::streambuf {
public:
    /// Room for a body of length bytes.
    explicit BodyBuffer(std::size_t length);
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;

    /// Moves up to the missing bytes from the front of source into the body.
    void fillFrom(std::streambuf& source);
    /// The room for the bytes still missing; commit what a read put there.
    boost::asio::mutable_buffers_1 freeSpace();
    /// Counts n bytes read into freeSpace as part of the body.
    void commit(std::size_t n);
    /// True once every byte of the body is in.
    bool complete() const noexcept { return filled == storage.size(); }

private:
    std::vector<char> storage;
    std::size_t filled = 0;
};

}  // namespace quenmark::transport
