#include "common/connection/WriteQueue.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace quenmark::transport {

WriteQueue::WriteQueue(boost::asio::io_context& io, OnFailure onFailure, Send send, PrintError printError, Fail fail)
    : io(io), onFailure(onFailure), send(std::move(send)), printError(std::move(printError)), fail(std::move(fail)) {}

void WriteQueue::dispatch(std::shared_ptr<void> connection, Record record) {
    boost::asio::dispatch(io,
                          [this, connection = std::move(connection), record = std::move(record)] { enqueue(record); });
}

void WriteQueue::post(std::shared_ptr<void> connection, Record record) {
    boost::asio::post(io, [this, connection = std::move(connection), record = std::move(record)] { enqueue(record); });
}

void WriteQueue::enqueue(Record record) {
    if (closed) {
        record->complete(boost::asio::error::operation_aborted, 0);
        return;
    }
    if (!record->bytes()) {
        record->complete(boost::asio::error::invalid_argument, 0);
        return;
    }
    // The record, and its place in the queue.
    const std::size_t size = sizeof(Queued) + record->heldBytes();
    held += size;
    records.push_back({std::move(record), size});
    if (!writing) {
        startNext();
    }
}

void WriteQueue::startNext() {
    if (records.empty()) {
        return;
    }
    writing = true;
    send(records.front().record);
}

void WriteQueue::onWritten(const boost::system::error_code& ec, std::size_t bytes) {
    if (!ec) {
        finishFront(ec, bytes);
        return;
    }
    printError(ec, "AsyncConnection::writeHandler");
    if (onFailure == OnFailure::FailRecord) {
        finishFront(ec, bytes);
    } else {
        failAll(bytes);
    }
    fail(ec.message());
}

void WriteQueue::finishFront(const boost::system::error_code& ec, std::size_t bytes) {
    // The handler runs while its record is still queued, so a write it issues
    // on this context lands behind it and goes out next.
    records.front().record->complete(ec, bytes);
    popFront();
    if (records.empty()) {
        writing = false;
        return;
    }
    startNext();
}

void WriteQueue::popFront() {
    held -= records.front().held;
    records.pop_front();
}

void WriteQueue::failAll(std::size_t bytes) {
    // The queue stays busy until every handler has run: a write that one of
    // them queues is aborted with the rest instead of starting on the
    // transport that has just failed. Those never had a byte sent.
    abort(std::exchange(records, {}), bytes);
    while (!records.empty()) {
        abort(std::exchange(records, {}), 0);
    }
    writing = false;
}

void WriteQueue::close() {
    closed = true;
    std::deque<Queued> waiting;
    waiting.swap(records);
    if (writing && !waiting.empty()) {
        records.push_back(std::move(waiting.front()));
        waiting.pop_front();
    }
    abort(waiting, 0);
}

// The aborted records have left the queue.
void WriteQueue::abort(const std::deque<Queued>& aborted, std::size_t bytes) {
    for (const auto& queued : aborted) {
        held -= queued.held;
        queued.record->complete(boost::asio::error::operation_aborted, bytes);
    }
}

}  // namespace quenmark::transport
