#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/connection/HttpConnection.hpp"
#include "common/connection/HttpProcessor.hpp"
#include "common/http/HttpRequest.hpp"
#include "common/http/HttpResponse.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "tests/support/MemoryTransport.hpp"

// What both stream fuzzers share: a fuzz input read as a plan (read limits,
// how the transport splits the stream, how the data callback reads), and a
// connection that the plan's upgrade request switches to the mode under test
// and that then reads the plan's stream from memory.
namespace quenmark::fuzz {

/// How one call of the data callback reads.
struct Read {
    std::size_t want = 0;   // bytes it reads; more than it is offered throws
    bool oneByOne = false;  // a byte at a time rather than in one read
    bool stops = false;     // it says read nothing more

    /// Whether the read goes past the length offered, which throws.
    bool throws(std::size_t length) const { return want > length; }
};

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

    /// How call number index reads when it is offered length bytes: all of them (0), nothing (254), one more
    /// than there are (255), or up to n, a byte at a time for odd n; calls whose n is 3 modulo 7 say stop
    /// when the plan may stop.
    Read readOf(std::size_t index, std::size_t length) const {
        const std::uint8_t how = reads.empty() ? 0 : reads[index % reads.size()];
        Read read;
        read.want = how == 0 ? length : how == 254 ? 0 : how == 255 ? length + 1 : std::min<std::size_t>(how, length);
        read.oneByOne = how % 2 == 1 && how != 255;
        read.stops = mayStop && how % 7 == 3;
        return read;
    }
};

/// One call of the data callback: the bytes offered and the bytes read (none when the read threw).
struct Call {
    std::size_t length;
    std::string read;

    bool operator==(const Call& other) const { return length == other.length && read == other.read; }
};

/// What call number index makes of the bytes of data from offset on, as the plan says, and how it reads.
inline std::pair<Call, Read> plannedCall(const Plan& plan, std::size_t index, const std::string& data,
                                         std::size_t offset) {
    const std::size_t length = data.size() - offset;
    const Read read = plan.readOf(index, length);
    return {Call{length, read.throws(length) ? std::string() : data.substr(offset, read.want)}, read};
}

/// The data callback: reads each call's data as the plan says and checks that the stream yields exactly
/// what it offers. Records the calls; answers whether to read on.
class PlannedReader {
public:
    explicit PlannedReader(const Plan& plan) : plan(plan) {}

    bool operator()(std::istream& data, std::size_t length) {
        const Read how = plan.readOf(calls.size(), length);
        calls.push_back({length, ""});
        std::string read(how.want, '\0');
        try {
            if (how.oneByOne) {
                for (auto& byte : read) {
                    byte = static_cast<char>(data.get());
                }
            } else {
                data.read(read.data(), static_cast<std::streamsize>(how.want));
            }
        } catch (const std::ios_base::failure&) {
            require(how.throws(length), "the data lasts as long as the length it is offered with");
            throw;
        }
        require(!how.throws(length), "a read past the end of the data throws");
        calls.back().read = read;
        return !how.stops;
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

/// What a connection made of one fuzz input.
struct Outcome {
    std::vector<Call> calls;  // the data callback's calls
    std::string written;      // every byte the connection wrote

    bool operator==(const Outcome& other) const { return calls == other.calls && written == other.written; }
};

/// Runs a connection over upgrade and the plan's stream until nothing but a timer is left to happen:
/// the memory transport completes every read and write at once, and the connection's deadlines wait far
/// longer than a run takes, so the connection has ended, or stopped reading, for good.
inline Outcome run(const Plan& plan, const std::string& upgrade, bool webSocket) {
    static const bool silenced = (logEverythingNowhere(), true);
    (void)silenced;
    boost::asio::io_context io;
    std::vector<std::size_t> pieces = plan.pieces;
    pieces.insert(pieces.begin(), upgrade.size());
    const auto transport = std::make_shared<test::MemoryTransport>(io, upgrade + plan.stream, pieces);
    PlannedReader reader(plan);
    const auto connection = std::make_shared<FuzzConnection>(transport, plan.limitsOn, kMaxHeader, kMaxPayload,
                                                             std::make_shared<UpgradingProcessor>(reader, webSocket));
    connection->init();
    connection->postStartTransport({});
    while (io.poll() > 0) {
    }
    return Outcome{reader.calls, transport->written};
}

}  // namespace quenmark::fuzz
