#pragma once

#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/connection/HttpConnection.hpp"
#include "common/connection/HttpProcessor.hpp"
#include "common/http/HttpRequest.hpp"
#include "common/http/HttpResponse.hpp"
#include "tests/support/MemoryTransport.hpp"

// What both stream fuzzers share: a fuzz input read as a plan (read limits,
// how the transport splits the stream, how the data callback reads), and a
// connection that the plan's upgrade request switches to the mode under test
// and that then reads the plan's stream from memory.
namespace quenmark::fuzz {

/// Stops the run: the fuzzer reports the input as a crash.
[[noreturn]] inline void fail() { std::abort(); }

/// The fuzz input taken apart.
struct Plan {
    bool limitsOn = true;
    bool mayStop = false;             // the callback sometimes says stop
    std::vector<std::size_t> pieces;  // sizes of the reads the transport serves, the last repeating
    std::vector<std::uint8_t> reads;  // how each callback call reads, in turn
    std::string stream;               // what follows the upgrade request

    /// Input layout: flags, piece count (0-7), read count (0-7), the pieces, the reads, the stream.
    static std::optional<Plan> parse(const std::uint8_t* data, std::size_t size) {
        if (size < 3) {
            return std::nullopt;
        }
        Plan plan;
        plan.limitsOn = (data[0] & 1) != 0;
        plan.mayStop = (data[0] & 2) != 0;
        const std::size_t pieceCount = data[1] % 8;
        const std::size_t readCount = data[2] % 8;
        if (size < 3 + pieceCount + readCount) {
            return std::nullopt;
        }
        plan.pieces.assign(data + 3, data + 3 + pieceCount);
        plan.reads.assign(data + 3 + pieceCount, data + 3 + pieceCount + readCount);
        const auto* const rest = data + 3 + pieceCount + readCount;
        plan.stream.assign(reinterpret_cast<const char*>(rest), size - (rest - data));
        return plan;
    }
};

/// One call of the data callback: the bytes offered and the bytes read.
struct Call {
    std::size_t length;
    std::string read;
};

/// Reads from each call's data as the plan says: all of it (0), nothing (254), one more byte than there is
/// (255, which throws), or up to n bytes, one at a time for odd n. Checks that the stream yields exactly
/// what it offers. Records the calls; answers whether to read on.
class PlannedReader {
public:
    explicit PlannedReader(const Plan& plan) : plan(plan) {}

    bool operator()(std::istream& data, std::size_t length) {
        const std::uint8_t how = plan.reads.empty() ? 0 : plan.reads[calls.size() % plan.reads.size()];
        const std::size_t want = how == 0     ? length
                                 : how == 254 ? 0
                                 : how == 255 ? length + 1
                                              : std::min<std::size_t>(how, length);
        calls.push_back({length, ""});
        std::string read(want, '\0');
        try {
            if (how % 2 == 1 && how != 255) {
                for (auto& byte : read) {
                    byte = static_cast<char>(data.get());
                }
            } else {
                data.read(read.data(), static_cast<std::streamsize>(want));
            }
        } catch (const std::ios_base::failure&) {
            if (want <= length) {
                fail();  // the data ended before the length it was offered with
            }
            throw;
        }
        if (want > length) {
            fail();  // a read past the end must throw
        }
        calls.back().read = read;
        return !(plan.mayStop && how % 7 == 3);
    }

    const Plan& plan;
    std::vector<Call> calls;
};

/// Upgrades the request to the mode under test with a callback that runs the reader.
class UpgradingProcessor : public http::HttpProcessor {
public:
    UpgradingProcessor(PlannedReader& reader, bool webSocket) : reader(reader), webSocket(webSocket) {}

    bool processRequest(const http::HttpRequest& request, http::HttpResponse& response, std::istream& /*body*/,
                        std::shared_ptr<transport::HttpConnection>& connection) override {
        auto callback = [&reader = reader](http::HttpResponse&, std::istream& data, std::size_t length) {
            return reader(data, length);
        };
        if (webSocket) {
            connection->upgradeToWebSocketAndGenerateResponse(request, response, callback);
        } else {
            connection->upgradeToChunked(request, response, callback);
        }
        return true;
    }

private:
    PlannedReader& reader;
    const bool webSocket;
};

/// An HttpConnection that prepares nothing.
class FuzzConnection : public transport::HttpConnection {
public:
    using HttpConnection::HttpConnection;

protected:
    void prepareResponse(http::HttpResponse& /*response*/) override {}
};

/// Limits of the connection under test: small, so that the fuzzer reaches them.
constexpr std::size_t kMaxHeader = 1024;
constexpr std::size_t kMaxPayload = 4096;

/// Sends every log line, formatted, to nowhere.
inline void silenceLogs() {
    auto root = log4cplus::Logger::getRoot();
    root.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
}

/// What a connection made of one fuzz input.
struct Outcome {
    Plan plan;
    std::string written;      // every byte the connection wrote
    std::vector<Call> calls;  // the data callback's calls
};

/// Runs a connection over upgrade and the input's stream until it is done; nothing for an input too short
/// to be a plan.
inline std::optional<Outcome> run(const std::uint8_t* data, std::size_t size, const std::string& upgrade,
                                  bool webSocket) {
    static const bool silenced = (silenceLogs(), true);
    (void)silenced;
    auto plan = Plan::parse(data, size);
    if (!plan) {
        return std::nullopt;
    }
    boost::asio::io_context io;
    std::vector<std::size_t> pieces = plan->pieces;
    pieces.insert(pieces.begin(), upgrade.size());
    const auto transport = std::make_shared<test::MemoryTransport>(io, upgrade + plan->stream, pieces);
    PlannedReader reader(*plan);
    const auto connection = std::make_shared<FuzzConnection>(transport, plan->limitsOn, kMaxHeader, kMaxPayload,
                                                             std::make_shared<UpgradingProcessor>(reader, webSocket));
    connection->init();
    connection->postStartTransport({});
    io.run();
    return Outcome{std::move(*plan), transport->written, reader.calls};
}

}  // namespace quenmark::fuzz
