/*
 * Base of every transport: it gives each one a number from a process-wide counter, keeps the
 * AuthInfo behind atomic shared_ptr loads and stores so any thread can read or replace it, and
 * passes the start result once to the callback that a start in progress kept.
 */
#include "common/transport/Transport.hpp"

#include "common/connection/AuthInfo.hpp"

namespace quenmark::transport {

namespace {

// Transports count apart from TCP and UDP connections.
std::atomic<std::uint32_t> nextTransportId{1};

}  // namespace

Transport::Transport(boost::asio::io_context& io, std::shared_ptr<authentication::AuthInfo> info)
    : transportId(nextTransportId.fetch_add(1)), ioContext(io), authInfo(std::move(info)) {
    // Without an AuthInfo the log prefix would be empty, so a fresh one tagged with the transport
    // number, e.g. "tid:7", takes its place.
    if (!authInfo) {
        authInfo = std::make_shared<authentication::AuthInfo>();
        authInfo->setTag("tid:" + std::to_string(transportId));
    }
}

Transport::~Transport() = default;

bool Transport::isConnected() const { return connected; }

void Transport::setStartDeadline(std::chrono::steady_clock::time_point /*deadline*/) {}

std::string Transport::getLogPrefix() const {
    const auto info = getAuthInfo();
    return info ? info->getLogPrefix() : std::string();
}

void Transport::setAuthInfo(std::shared_ptr<authentication::AuthInfo> info) {
    std::atomic_store(&authInfo, std::move(info));
}

std::shared_ptr<authentication::AuthInfo> Transport::getAuthInfo() const { return std::atomic_load(&authInfo); }

void Transport::finishStart(bool success, const boost::system::error_code& ec) {
    // The callback is moved out and the member cleared before the call, so a callback that starts
    // again or calls finishStart again finds no old callback to run a second time.
    const StartCallback callback = std::move(onStarted);
    onStarted = nullptr;
    if (callback) {
        callback(success, ec);
    }
}

}  // namespace quenmark::transport
