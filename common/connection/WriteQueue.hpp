#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <memory>

#include "common/transport/WriteBuffers.hpp"

namespace quenmark::transport {

/// The write queue of a connection: records wait in call order and one is in
/// flight at a time. The record in flight stays at the front until its write
/// has completed, which keeps its bytes alive. Used only on the connection's
/// context; isWriting may be read from any thread.
class WriteQueue {
public:
    using Record = std::shared_ptr<utils::WriteBuffers>;

    WriteQueue() = default;
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    /// False, with the record completed at once, when it may not be queued: operation_aborted once the
    /// connection is closed, invalid_argument when its offset or size lie past its data.
    static bool admit(const Record& record, bool closed);
    /// Appends record; true when no write is in flight, so the caller starts one.
    bool push(Record record);
    /// Marks the front record as in flight and returns it; null (nothing changed) when empty.
    Record beginFront();
    /// Completes the front record with (ec, bytes) and removes it; true when another waits.
    bool completeFront(const boost::system::error_code& ec, std::size_t bytes);
    /// Removes every record, goes idle, then completes each, front first, with operation_aborted and bytes.
    void failAll(std::size_t bytes);
    /// Removes and completes with operation_aborted and 0 bytes every record that is not in flight.
    void abortWaiting();
    /// True while a write is in flight.
    bool isWriting() const noexcept { return writing; }

private:
    static void abort(const std::deque<Record>& records, std::size_t bytes);

    std::deque<Record> writeQueue;
    std::atomic<bool> writing{false};
};

}  // namespace quenmark::transport
