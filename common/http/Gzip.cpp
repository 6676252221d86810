/*
 * Compresses and decompresses whole strings in memory: each direction builds its gzip filter and
 * passes it to filterThrough, which reads the input string through that filter and appends what
 * comes out to a new string.
 */
#include "common/http/Gzip.hpp"

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_streambuf.hpp>

namespace quenmark::http {

namespace {

constexpr std::streamsize kBufferSize = 4096;

// The filter is pushed before the source so that every read passes through it; the chain is
// complete once the source is pushed, and copy drains it until the source is exhausted.
template <typename Filter>
std::string filterThrough(Filter filter, const std::string& data) {
    boost::iostreams::filtering_streambuf<boost::iostreams::input> in;
    in.push(std::move(filter), kBufferSize);
    in.push(boost::iostreams::array_source(data.data(), data.size()));
    std::string result;
    boost::iostreams::copy(in, boost::iostreams::back_inserter(result), kBufferSize);
    return result;
}

}  // namespace

std::string gzipCompress(const std::string& data) {
    namespace zlib = boost::iostreams::zlib;
    const boost::iostreams::gzip_params params(zlib::default_compression, zlib::deflated, zlib::default_window_bits,
                                               zlib::default_mem_level, zlib::default_strategy, "", "", 0);
    return filterThrough(boost::iostreams::gzip_compressor(params, kBufferSize), data);
}

std::string gzipDecompress(const std::string& data) {
    return filterThrough(boost::iostreams::gzip_decompressor(boost::iostreams::zlib::default_window_bits, kBufferSize),
                         data);
}

}  // namespace quenmark::http
