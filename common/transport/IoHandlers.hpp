#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <utility>

namespace quenmark::transport {

/// Completion of a read or write: the error and the number of bytes transferred.
using IoHandler = boost::function<void(const boost::system::error_code&, std::size_t)>;

/// Completion of a transport start: whether it came up, and the error when not.
using StartCallback = std::function<void(bool, const boost::system::error_code&)>;

/// Iterator over the buffered bytes that async_read_until shows a match condition.
using MatchIterator = boost::asio::buffers_iterator<boost::asio::const_buffers_1, char>;

/// Decides where a read_until stops: the end of the match and whether there is one.
using MatchCondition = std::function<std::pair<MatchIterator, bool>(MatchIterator, MatchIterator)>;

}  // namespace quenmark::transport
