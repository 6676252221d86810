#include "common/connection/WriteQueue.hpp"

#include <boost/asio/error.hpp>

namespace quenmark::transport {

bool WriteQueue::admit(const Record& record, bool closed) {
    if (closed) {
        record->complete(boost::asio::error::operation_aborted, 0);
        return false;
    }
    if (!record->bytes()) {
        record->complete(boost::asio::error::invalid_argument, 0);
        return false;
    }
    return true;
}

bool WriteQueue::push(Record record) {
    writeQueue.push_back(std::move(record));
    return !writing;
}

WriteQueue::Record WriteQueue::beginFront() {
    if (writeQueue.empty()) {
        return nullptr;
    }
    writing = true;
    return writeQueue.front();
}

bool WriteQueue::completeFront(const boost::system::error_code& ec, std::size_t bytes) {
    // The handler runs while its record is still queued, so a write it issues
    // on this context lands behind it and goes out next.
    writeQueue.front()->complete(ec, bytes);
    writeQueue.pop_front();
    if (writeQueue.empty()) {
        writing = false;
        return false;
    }
    return true;
}

void WriteQueue::failAll(std::size_t bytes) {
    std::deque<Record> failed;
    failed.swap(writeQueue);
    writing = false;
    abort(failed, bytes);
}

void WriteQueue::abortWaiting() {
    std::deque<Record> waiting;
    waiting.swap(writeQueue);
    if (writing && !waiting.empty()) {
        writeQueue.push_back(std::move(waiting.front()));
        waiting.pop_front();
    }
    abort(waiting, 0);
}

void WriteQueue::abort(const std::deque<Record>& records, std::size_t bytes) {
    for (const auto& record : records) {
        record->complete(boost::asio::error::operation_aborted, bytes);
    }
}

}  // namespace quenmark::transport
