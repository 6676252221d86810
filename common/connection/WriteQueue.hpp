#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/transport/IoHandlers.hpp"
#include "common/transport/WriteBuffers.hpp"

namespace quenmark::transport {

/// The write side of a connection: records wait in call order and one is in
/// flight at a time. The record in flight stays at the front until its write
/// has completed, which keeps its bytes alive. Everything but queuing from
/// another thread and isWriting runs on the connection's context. The queue is
/// a member of its connection; each operation it has pending holds the
/// connection.
class WriteQueue {
public:
    /// What a failed write takes down with it.
    enum class OnFailure {
        /// The whole queue: a byte stream cannot go on after a lost write.
        AbortQueue,
        /// Only the failed record: datagrams stand alone.
        FailRecord,
    };
    using Record = std::shared_ptr<utils::WriteBuffers>;
    /// Starts the write of record; once it is done, onWritten must run on the context, holding the connection.
    using Send = std::function<void(const Record& record)>;
    /// The connection's printError.
    using PrintError = std::function<void(const boost::system::error_code& ec, const std::string& context)>;
    /// Emits the connection's errorSignal with reason.
    using Fail = std::function<void(const std::string& reason)>;

    /// A queue on the connection's context io.
    WriteQueue(boost::asio::io_context& io, OnFailure onFailure, Send send, PrintError printError, Fail fail);
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    /// Queues record on the context, at once when called there; connection stays alive until then.
    void dispatch(std::shared_ptr<void> connection, Record record);
    /// Queues record later, on the context; connection stays alive until then.
    void post(std::shared_ptr<void> connection, Record record);
    /// Takes no more records: those waiting behind the one in flight, and any queued later, complete with
    /// operation_aborted and 0 bytes.
    void close();
    /// True while a write is in flight; any thread.
    bool isWriting() const noexcept { return writing; }
    /// The memory the queued records kept as they were queued, the one in flight included; on the context.
    std::size_t heldBytes() const noexcept { return held; }
    /// Completion of the write in flight, from the connection's send.
    void onWritten(const boost::system::error_code& ec, std::size_t bytes);

private:
    /// A record and the memory it kept when it was queued: once its write is done, its owner may reuse a shared
    /// buffer, so what it keeps then says nothing about what was counted.
    struct Queued {
        Record record;
        std::size_t held;
    };

    void enqueue(Record record);
    void startNext();
    void finishFront(const boost::system::error_code& ec, std::size_t bytes);
    void popFront();
    void failAll(std::size_t bytes);
    void abort(const std::deque<Queued>& aborted, std::size_t bytes);

    boost::asio::io_context& io;
    const OnFailure onFailure;
    const Send send;
    const PrintError printError;
    const Fail fail;
    std::deque<Queued> records;
    std::size_t held = 0;  // what the records in the queue keep, each counted as it was queued
    std::atomic<bool> writing{false};
    bool closed = false;
};

}  // namespace quenmark::transport
