#pragma once

#include <string>

namespace quenmark::http {

/// The data as one RFC 1952 gzip member (zlib defaults, no name, mtime 0).
std::string gzipCompress(const std::string& data);

/// The bytes of gzip data; raises the library's gzip or zlib error
/// (a std::exception) when the data is not valid gzip.
std::string gzipDecompress(const std::string& data);

}  // namespace quenmark::http
