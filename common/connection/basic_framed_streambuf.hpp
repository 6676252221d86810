#pragma once

#include <boost/asio/streambuf.hpp>
#include <cstddef>
#include <limits>
#include <memory>

/// An Asio stream buffer that can show a reader only the next n buffered
/// bytes, as if the data ended there: a request body is read in place through
/// a std::istream without a copy, and a reader cannot run into the bytes of
/// the next request. The Asio side (prepare, commit, data, consume) keeps
/// seeing every byte; do not commit or consume while a frame is active.
template <typename Allocator = std::allocator<char>>
class basic_framed_streambuf : public boost::asio::basic_streambuf<Allocator> {
public:
    using Base = boost::asio::basic_streambuf<Allocator>;
    using int_type = typename Base::int_type;
    using traits_type = typename Base::traits_type;

    /// A buffer that may grow to maximumSize bytes.
    explicit basic_framed_streambuf(std::size_t maximumSize = (std::numeric_limits<std::size_t>::max)(),
                                    const Allocator& allocator = Allocator())
        : Base(maximumSize, allocator) {}
    basic_framed_streambuf(const basic_framed_streambuf&) = delete;
    basic_framed_streambuf& operator=(const basic_framed_streambuf&) = delete;

    /// Cuts the readable data to the next n bytes (fewer when fewer are buffered) until resetFrame.
    void beginFrame(std::size_t n) {
        frameEnd = this->pptr();
        const auto buffered = static_cast<std::size_t>(frameEnd - this->gptr());
        this->setg(this->eback(), this->gptr(), this->gptr() + (n < buffered ? n : buffered));
    }

    /// Consumes up to n bytes of the readable data. Unlike consume, keeps an active frame.
    void consumeInFrame(std::size_t n) {
        const auto readable = static_cast<std::size_t>(this->egptr() - this->gptr());
        this->gbump(static_cast<int>(n < readable ? n : readable));
    }

    /// Makes every buffered byte readable again.
    void resetFrame() {
        if (frameEnd != nullptr) {
            this->setg(this->eback(), this->gptr(), frameEnd);
            frameEnd = nullptr;
        }
    }

protected:
    /// End of data while a frame is active; otherwise as the Asio buffer.
    int_type underflow() override {
        if (frameEnd != nullptr) {
            return traits_type::eof();
        }
        return Base::underflow();
    }

private:
    char* frameEnd = nullptr;
};
