#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/transport/IoHandlers.hpp"

namespace quenmark::utils {

/// One queued write: its bytes (an owned string, or a shared byte buffer with
/// the end of the bytes to send), the index of the first byte to send and the
/// handler to call once the write has completed. Always held by shared_ptr.
class WriteBuffers {
public:
    /// The shared buffer of the buffer form.
    using Buffer = std::shared_ptr<std::vector<char>>;

    /// String form: sends data from offset to its end.
    WriteBuffers(std::string data, std::size_t offset, transport::IoHandler handler);
    /// Buffer form: sends the buffer's bytes from offset up to size.
    WriteBuffers(Buffer buffer, std::size_t size, std::size_t offset, transport::IoHandler handler);
    WriteBuffers(const WriteBuffers&) = delete;
    WriteBuffers& operator=(const WriteBuffers&) = delete;

    /// The bytes to send, or nothing when offset or size lie past the data.
    std::optional<boost::asio::const_buffer> bytes() const;
    /// Calls the handler, when there is one.
    void complete(const boost::system::error_code& ec, std::size_t bytesTransferred) const;
    /// The memory the record keeps while it waits: itself as make_shared allocates it, and the whole storage of
    /// its bytes, whatever part of it is sent.
    std::size_t heldBytes() const noexcept;

    /// The shared buffer (buffer form), else empty.
    const Buffer& getBuffer() const noexcept { return buffer; }
    /// The end of the bytes to send within the buffer (buffer form), else 0.
    std::size_t getSize() const noexcept { return size; }
    /// The owned bytes (string form), else empty.
    const std::string& getData() const noexcept { return data; }
    /// True for the string form.
    bool usesData() const noexcept { return useData; }
    /// The index of the first byte to send.
    std::size_t getOffset() const noexcept { return offset; }

private:
    Buffer buffer;
    std::size_t size = 0;
    std::string data;
    bool useData;
    transport::IoHandler handler;
    std::size_t offset;
};

}  // namespace quenmark::utils
