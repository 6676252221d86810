#pragma once

#include <boost/system/error_code.hpp>

namespace quenmark::transport {

/// True when ec only means that the peer or the system ended the stream, or
/// that we cancelled it ourselves: end of stream, connection reset or aborted,
/// operation aborted or cancelled, success, a TLS stream cut off without
/// close_notify, and the numbers the Windows build knew these by (2, 108, 995,
/// 1236, 10054, whatever their category). brokenPipeCounts adds a broken pipe
/// (and its Windows number 109), which only stream connections treat as graceful.
bool isGracefulCloseCode(const boost::system::error_code& ec, bool brokenPipeCounts);

}  // namespace quenmark::transport
