#pragma once

#include <array>
#include <boost/asio/streambuf.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/connection/basic_framed_streambuf.hpp"

namespace quenmark::transport {

/// Reads a masked WebSocket payload in place: it shows the readable bytes of
/// another stream buffer (the connection's framed input) XORed with a 4-byte
/// key, demasking at most kBlockSize bytes per refill. It keeps no payload of
/// its own and never consumes more of the source than it has delivered, so the
/// source always stands right after the last byte a bulk read took.
class DemaskingStreamBuf : public boost::asio::basic_streambuf<std::allocator<char>> {
public:
    /// A masking key, in the order its bytes arrived.
    using MaskKey = std::array<std::uint8_t, 4>;
    /// Bytes demasked per refill; a multiple of 4, so that the key index follows the payload offset.
    static constexpr std::size_t kBlockSize = 1680;

    /// Reads nothing until attach.
    DemaskingStreamBuf();
    DemaskingStreamBuf(const DemaskingStreamBuf&) = delete;
    DemaskingStreamBuf& operator=(const DemaskingStreamBuf&) = delete;

    /// Starts a payload: the readable bytes of source XORed with key; nothing is readable before the first refill.
    void attach(basic_framed_streambuf<std::allocator<char>>& source, const MaskKey& key);
    /// Ends the payload: reads nothing until the next attach, so that the source may go.
    void detach();

protected:
    /// Consumes the bytes of the previous refill from the source and demasks the next block.
    int_type underflow() override;
    /// Bulk read across refills; afterwards the source stands right after the last byte delivered.
    std::streamsize xsgetn(char_type* destination, std::streamsize count) override;

private:
    void demask(const char* from, std::size_t count);

    basic_framed_streambuf<std::allocator<char>>* source = nullptr;
    MaskKey maskKey{};
    std::array<char, kBlockSize> buffer{};
    std::size_t pending = 0;  // bytes of the current block not yet consumed from source
};

}  // namespace quenmark::transport
