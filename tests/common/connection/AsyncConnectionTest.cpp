/*
 * Tests AsyncConnection, which wraps a transport with a connection number and log prefix. It
 * guards reads with a pending flag, sends queued writes one at a time in call order, and closes
 * once, keeping the first reason. Most cases use a MemoryTransport whose writes the test completes
 * by hand and whose reads never finish, with each step run on the connection's context through
 * onContext. The later fixtures run over loopback TCP and TLS to check remote address capture,
 * stream order, peer resets and a clean TLS close. Outcomes are read from errorSignal,
 * getCloseReason and captured log lines.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <future>
#include <string>

#include "common/connection/AsyncConnection.hpp"
#include "common/connection/AuthInfo.hpp"
#include "common/transport/SSLTransport.hpp"
#include "common/transport/TcpTransport.hpp"
#include "tests/common/connection/OnContext.hpp"
#include "tests/common/connection/WriteOutcomes.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/LoopbackFixture.hpp"
#include "tests/support/MemoryTransport.hpp"
#include "tests/support/TestCertificate.hpp"
#include "tests/support/TestWait.hpp"
#include "tests/support/TlsClient.hpp"

namespace {

using boost::system::error_code;
using quenmark::authentication::AuthInfo;
using quenmark::test::Listen;
using quenmark::test::MemoryTransport;
using quenmark::test::onContext;
using quenmark::test::Outcome;
using quenmark::test::Outcomes;
using quenmark::test::runOn;
using quenmark::test::waitFor;
using quenmark::test::waitUntil;
using quenmark::transport::AsyncConnection;
using quenmark::transport::IoHandler;
using quenmark::transport::TcpTransport;
namespace error = boost::asio::error;

// The log prefix of connection number id.
std::string cidPrefix(unsigned id) { return "[cid:" + std::to_string(id) + "]  "; }

class AsyncConnectionTest : public quenmark::test::LoopbackFixture {
protected:
    /// A connection over a transport whose writes wait for the test and whose reads never complete, wired and
    /// counting its error signals.
    std::shared_ptr<AsyncConnection> overFake() {
        // holdWrites lets the test decide when and how each write completes through completeWrite;
        // holdReads keeps every read pending.
        fake = std::make_shared<MemoryTransport>(pool.next());
        fake->holdWrites = true;
        fake->holdReads = true;
        auto connection = std::make_shared<AsyncConnection>(fake);
        // init needs a shared_ptr owner; the reasons are kept under a mutex because the signal may
        // fire on a worker thread while the test reads them.
        connection->init();
        connection->errorSignal.connect([this](const std::string& reason) {
            const std::lock_guard<std::mutex> lock(reasonsMutex);
            errorReasons.push_back(reason);
        });
        return connection;
    }
    std::vector<std::string> reasons() {
        const std::lock_guard<std::mutex> lock(reasonsMutex);
        return errorReasons;
    }
    // Posts an empty task to the connection's context and waits for it, so work posted there
    // before has been processed.
    void settle(const std::shared_ptr<AsyncConnection>& connection) {
        onContext(connection, [] {});
    }

    std::shared_ptr<MemoryTransport> fake;
    std::mutex reasonsMutex;
    std::vector<std::string> errorReasons;
};

// Identity

TEST_F(AsyncConnectionTest, NumbersConnectionsAndRetagsTheTransportsAuthInfo) {
    // The numbers are process-wide: earlier connections and transports took the ones before.
    const auto transport = std::make_shared<TcpTransport>(pool.next(), nullptr);
    // Kept so the test can check that the connection reuses this AuthInfo object rather than
    // making its own.
    const auto transportInfo = transport->getAuthInfo();
    // Before any connection wraps it, the transport's prefix carries its own transport id.
    EXPECT_EQ(transport->getLogPrefix(), "[tid:" + std::to_string(transport->getTransportId()) + "]  ");
    const auto first = std::make_shared<AsyncConnection>(transport);
    EXPECT_EQ(first->getAuthInfo(), transportInfo);  // the same object, retagged
    // Constructing the connection retags the transport, so the transport's log lines carry the cid
    // prefix from then on.
    EXPECT_EQ(transport->getLogPrefix(), cidPrefix(first->getConnectionId()));
    EXPECT_EQ(first->getLogPrefix(), cidPrefix(first->getConnectionId()));

    const auto bare = std::make_shared<TcpTransport>(pool.next(), nullptr);
    // For a transport without AuthInfo the connection creates one and hands it to the transport,
    // so both return the same pointer.
    bare->setAuthInfo(nullptr);
    const auto second = std::make_shared<AsyncConnection>(bare);
    // Numbered constructions draw from one counter that rises by one each time.
    EXPECT_EQ(second->getConnectionId(), first->getConnectionId() + 1);
    EXPECT_EQ(bare->getAuthInfo(), second->getAuthInfo());
    EXPECT_EQ(bare->getLogPrefix(), cidPrefix(second->getConnectionId()));
}

// The three-argument constructor keeps the given id and leaves the counter alone; a given
// AuthInfo's tag becomes the prefix, and without one the prefix is built from the id.
TEST_F(AsyncConnectionTest, ConstructorWithIdKeepsItAndAGivenAuthInfo) {
    // Builds a throwaway numbered connection to read the counter before and after.
    const auto numbered = [this] {
        return std::make_shared<AsyncConnection>(std::make_shared<TcpTransport>(pool.next(), nullptr))
            ->getConnectionId();
    };
    const unsigned before = numbered();
    const auto given = std::make_shared<AuthInfo>();
    given->setTag("mine");
    const auto withInfo =
        std::make_shared<AsyncConnection>(std::make_shared<TcpTransport>(pool.next(), nullptr), given, 0);
    EXPECT_EQ(withInfo->getConnectionId(), 0u);
    EXPECT_EQ(withInfo->getLogPrefix(), "[mine]  ");

    const auto bare = std::make_shared<TcpTransport>(pool.next(), nullptr);
    bare->setAuthInfo(nullptr);
    const auto without = std::make_shared<AsyncConnection>(bare, nullptr, 42);
    EXPECT_EQ(without->getLogPrefix(), "[cid:42]  ");
    EXPECT_EQ(bare->getAuthInfo(), without->getAuthInfo());
    // The counter was not touched.
    EXPECT_EQ(numbered(), before + 1);
}

// Both constructors reject a null transport with invalid_argument.
TEST_F(AsyncConnectionTest, NullTransportIsRejected) {
    EXPECT_THROW(AsyncConnection(nullptr), std::invalid_argument);
    EXPECT_THROW(AsyncConnection(nullptr, nullptr, 1), std::invalid_argument);
}

// Built on the stack, so there is no shared_ptr owner: each of these operations takes
// shared_from_this to post work and throws bad_weak_ptr.
TEST_F(AsyncConnectionTest, OperationsThatPostNeedAnOwner) {
    AsyncConnection unowned(std::make_shared<MemoryTransport>(pool.next()));
    EXPECT_THROW(unowned.init(), std::bad_weak_ptr);
    EXPECT_THROW(unowned.postClose("x"), std::bad_weak_ptr);
    EXPECT_THROW(unowned.postStartTransport(nullptr), std::bad_weak_ptr);
    EXPECT_THROW(unowned.write(std::string("x"), 0, IoHandler()), std::bad_weak_ptr);
}

// Start and close

TEST_F(AsyncConnectionTest, StartReportsThroughCallbackAndConnectedSignal) {
    // The callback reports success and connectedSignal fires once; the test does not assume the
    // signal comes before the callback.
    const auto connection = overFake();
    std::atomic<int> connectedSignals{0};
    connection->connectedSignal.connect([&] { ++connectedSignals; });
    std::promise<bool> started;
    auto result = started.get_future();
    connection->postStartTransport([&](bool ok, const error_code&) { started.set_value(ok); });
    ASSERT_TRUE(waitFor(result));
    EXPECT_TRUE(result.get());
    EXPECT_TRUE(waitUntil([&] { return connectedSignals == 1; }));
    EXPECT_TRUE(connection->isTransportConnected());
}

// Only the first close shuts the transport down, and its reason wins over the graceful close that
// follows.
TEST_F(AsyncConnectionTest, CloseShutsDownOnceAndKeepsTheFirstReason) {
    const auto connection = overFake();
    connection->postClose("first");
    connection->postCloseGracefully("second");
    settle(connection);
    // The fake's counter is read on the context so it is not read across threads.
    EXPECT_EQ(onContext(connection, [&] { return fake->shutdowns; }), 1);
    EXPECT_EQ(connection->getCloseReason(), "first");
}

// An empty reason is kept as given, and it still leads to exactly one shutdown.
TEST_F(AsyncConnectionTest, CloseWithAnEmptyReasonKeepsItEmpty) {
    const auto connection = overFake();
    connection->postClose("");
    settle(connection);
    EXPECT_EQ(onContext(connection, [&] { return fake->shutdowns; }), 1);
    EXPECT_EQ(connection->getCloseReason(), "");
}

// A transport errorSignal closes the connection with the transport's message as reason and passes
// it on once through the connection's errorSignal.
TEST_F(AsyncConnectionTest, TransportFailureClosesTheConnectionWithItsReason) {
    const auto connection = overFake();
    onContext(connection, [&] { fake->errorSignal("SSLTransport: boom"); });
    settle(connection);
    EXPECT_EQ(connection->getCloseReason(), "SSLTransport: boom");
    EXPECT_EQ(reasons(), std::vector<std::string>{"SSLTransport: boom"});
}

// The transport's signals hold the connection only weakly.
TEST_F(AsyncConnectionTest, TransportSignalsSkipADestroyedConnection) {
    auto connection = overFake();
    std::weak_ptr<AsyncConnection> watch = connection;
    // Dropping the only owner destroys the connection, while the fake lives on in the fixture.
    connection.reset();
    EXPECT_TRUE(watch.expired());
    // Signals fired afterwards must find the expired weak reference and do nothing.
    EXPECT_NO_THROW(runOn(fake->getIOService(), [&] {
        fake->errorSignal("late");
        fake->connectedSignal();
    }));
}

// Errors

TEST_F(AsyncConnectionTest, ClassifiesErrorsAndLogsThemWithThePrefix) {
    const auto connection = overFake();
    const error_code value2System(2, boost::system::system_category());
    EXPECT_TRUE(connection->isGracefulCloseError(value2System));
    EXPECT_TRUE(connection->isGracefulCloseError(error::broken_pipe));
    EXPECT_FALSE(connection->isGracefulCloseError(error::connection_refused));

    // printError logs a graceful error at DEBUG and any other at WARN with the error's message,
    // both under the connection's prefix.
    connection->printError(error::eof, "ctx");
    connection->printError(error::connection_refused, "ctx");
    EXPECT_EQ(
        logs.count(log4cplus::DEBUG_LOG_LEVEL, connection->getLogPrefix() + "Connection closed gracefully( ctx )."),
        1u);
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, connection->getLogPrefix() + "ctx Error was: '" +
                                                        error_code(error::connection_refused).message() + "'"),
              1u)
        << logs.dump();

    // Once the connection is closed, any error counts as graceful, including one that counted as a
    // failure above.
    connection->postClose("done");
    settle(connection);
    EXPECT_TRUE(connection->isGracefulCloseError(error::connection_refused));  // anything after the close
}

// Reads

TEST_F(AsyncConnectionTest, ASecondReadIsRefusedUntilTheGuardIsCleared) {
    using Read = std::function<void(AsyncConnection&, boost::asio::streambuf&, IoHandler)>;
    // fixed backs the two overloads that read into a caller's buffer; the other rows read into the
    // streambuf.
    char fixed[8];
    struct Row {
        const char* operation;
        Read read;
    };
    // One row per read overload, named as it appears in the refusal log line; the match-condition
    // row is satisfied as soon as any byte is present.
    const Row rows[] = {
        {"async_read", [&](auto& c, auto&, auto h) { c.async_read(boost::asio::buffer(fixed), 4, h); }},
        {"async_read", [](auto& c, auto& s, auto h) { c.async_read(s, 4, h); }},
        {"async_read_some", [](auto& c, auto& s, auto h) { c.async_read_some(s, h); }},
        {"async_read_some", [&](auto& c, auto&, auto h) { c.async_read_some(boost::asio::buffer(fixed), h); }},
        {"async_read_until",
         [](auto& c, auto& s, auto h) {
             c.async_read_until(
                 s, [](auto b, auto e) { return std::make_pair(e, b != e); }, h);
         }},
        {"async_read_until", [](auto& c, auto& s, auto h) { c.async_read_until(s, std::string("\r\n"), h); }},
    };
    for (const auto& row : rows) {
        logs.clear();
        const auto connection = overFake();
        boost::asio::streambuf input;
        // Both calls run in one task: the first leaves a read held by the fake, and the second is
        // refused and logged at ERROR without reaching the transport.
        onContext(connection, [&] {
            row.read(*connection, input, [](const error_code&, std::size_t) {});
            EXPECT_TRUE(connection->isReadPending());
            row.read(*connection, input, [](const error_code&, std::size_t) {});
        });
        // A count of one shows the refused read never reached the fake.
        EXPECT_EQ(onContext(connection, [&] { return fake->heldReads; }), 1u) << row.operation;
        EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL,
                             connection->getLogPrefix() + row.operation + " called but reading is already pending!"),
                  1u)
            << row.operation << "\n"
            << logs.dump();
        // clearReadPending resets the guard even though the fake still holds the first read, so
        // the next read goes through and the count becomes two.
        onContext(connection, [&] {
            connection->clearReadPending();
            row.read(*connection, input, [](const error_code&, std::size_t) {});
        });
        EXPECT_EQ(onContext(connection, [&] { return fake->heldReads; }), 2u) << row.operation;
    }
}

// A read that throws while it is started closes the connection: the message of a system_error or
// std::exception becomes the close reason, any other exception gets a fixed reason, and each is
// logged at DEBUG.
TEST_F(AsyncConnectionTest, AReadThatThrowsClosesTheConnection) {
    struct Row {
        const char* name;
        std::function<void()> raise;
        std::string debugLine;
        std::string reason;
    };
    const Row rows[] = {
        {"system_error", [] { throw boost::system::system_error(error::bad_descriptor, "read"); },
         "async_read_until throws 'read: " + error_code(error::bad_descriptor).message() +
             "' shutting down connection!",
         "read: " + error_code(error::bad_descriptor).message()},
        {"std::exception", [] { throw std::runtime_error("broken"); },
         "async_read_until throws 'broken' shutting down connection!", "broken"},
        {"anything else", [] { throw 7; }, "async_read_until throws an exception, shutting down connection!",
         "Exception while async_read_until"},
    };
    for (const auto& row : rows) {
        logs.clear();
        errorReasons.clear();
        const auto connection = overFake();
        boost::asio::streambuf input;
        onContext(connection, [&] {
            // readThrows makes the fake throw from the next read it is asked to start.
            fake->readThrows = row.raise;
            connection->async_read_until(input, std::string("\n"), [](const error_code&, std::size_t) {});
        });
        settle(connection);
        EXPECT_EQ(logs.count(log4cplus::DEBUG_LOG_LEVEL, connection->getLogPrefix() + row.debugLine), 1u)
            << row.name << "\n"
            << logs.dump();
        EXPECT_EQ(reasons(), std::vector<std::string>{row.reason}) << row.name;
        EXPECT_EQ(connection->getCloseReason(), row.reason) << row.name;
        // The pending flag stays set after the failure, so no further read is accepted until
        // clearReadPending.
        EXPECT_TRUE(connection->isReadPending()) << row.name;
    }
}

// Copies all readable bytes while leaving all five of them in the buffer.
TEST_F(AsyncConnectionTest, StreambufToStringConsumesNothing) {
    const auto connection = overFake();
    boost::asio::streambuf input;
    std::ostream(&input) << "abc\r\n";
    EXPECT_EQ(connection->streambufToString(input), "abc\r\n");
    EXPECT_EQ(input.size(), 5u);
}

// Writes

TEST_F(AsyncConnectionTest, WritesGoOutOneAtATimeInCallOrder) {
    const auto connection = overFake();
    Outcomes outcomes;
    onContext(connection, [&] {
        // The integer is a start offset, so "xtwo" from offset 1 sends "two"; the vector overload
        // takes a size and then an offset, so 5 bytes from offset 0 of "three!" send "three".
        connection->write(std::string("one"), 0, outcomes.handler("one"));
        connection->write(std::string("xtwo"), 1, outcomes.handler("two"));
        connection->write(std::make_shared<std::vector<char>>(std::vector<char>{'t', 'h', 'r', 'e', 'e', '!'}), 5, 0,
                          outcomes.handler("three"));
        EXPECT_TRUE(connection->isWriting());
        EXPECT_EQ(fake->writes.size(), 1u);  // the transport has seen only the first
    });
    // Each completeWrite finishes the write in flight and only then starts the next queued one, so
    // exactly one more handler is told per completion.
    for (std::size_t done = 1; done <= 3; ++done) {
        onContext(connection, [&] { fake->completeWrite({}); });
        EXPECT_EQ(outcomes.size(), done);
    }
    EXPECT_EQ(onContext(connection, [&] { return fake->writes; }), (std::vector<std::string>{"one", "two", "three"}));
    // A peak of one means the fake never had two writes outstanding at once.
    EXPECT_EQ(onContext(connection, [&] { return fake->maxInFlight; }), 1u);
    const auto seen = outcomes.get();
    ASSERT_EQ(seen.size(), 3u);
    // Reported counts are the bytes sent: 3 for "two" after its one-byte offset, 5 for the
    // cut-down "three!".
    EXPECT_EQ(seen[0], (std::pair<std::string, Outcome>{"one", {error_code(), 3}}));
    EXPECT_EQ(seen[1], (std::pair<std::string, Outcome>{"two", {error_code(), 3}}));
    EXPECT_EQ(seen[2], (std::pair<std::string, Outcome>{"three", {error_code(), 5}}));
    EXPECT_FALSE(connection->isWriting());
}

// A write issued by a completion handler lands behind the record in flight and goes out next.
TEST_F(AsyncConnectionTest, AWriteFromAHandlerGoesOutNext) {
    const auto connection = overFake();
    Outcomes outcomes;
    onContext(connection, [&] {
        // Writes complete on their own here, so the chain runs without completeWrite.
        fake->holdWrites = false;
        // The expected order shows that the write issued from this handler is sent before the
        // write posted later in this same task.
        connection->write(std::string("first"), 0, [&, connection](const error_code&, std::size_t) {
            connection->write(std::string("from handler"), 0, outcomes.handler("inner"));
        });
        connection->postWrite(std::string("posted"), 0, outcomes.handler("posted"));
    });
    ASSERT_TRUE(waitUntil([&] { return outcomes.size() == 2; }));
    EXPECT_EQ(onContext(connection, [&] { return fake->writes; }),
              (std::vector<std::string>{"first", "from handler", "posted"}));
}

// The write in flight fails with connection_refused: it and both writes queued behind it are told
// operation_aborted in queue order, the connection closes once with the error's message, and only
// the first write reached the transport.
TEST_F(AsyncConnectionTest, AFailedWriteFailsEveryQueuedWriteAndClosesOnce) {
    const auto connection = overFake();
    Outcomes outcomes;
    onContext(connection, [&] {
        connection->write(std::string("a"), 0, outcomes.handler("a"));
        connection->write(std::string("b"), 0, outcomes.handler("b"));
        connection->write(std::string("c"), 0, outcomes.handler("c"));
    });
    onContext(connection, [&] { fake->completeWrite(error::connection_refused); });
    settle(connection);
    const auto seen = outcomes.get();
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, std::string(1, static_cast<char>('a' + i)));  // in flight first
        EXPECT_EQ(seen[i].second.first, error::operation_aborted) << seen[i].first;
    }
    EXPECT_FALSE(connection->isWriting());
    const std::string message = error_code(error::connection_refused).message();
    EXPECT_EQ(reasons(), std::vector<std::string>{message});
    EXPECT_EQ(connection->getCloseReason(), message);
    // The failure is logged at WARN because connection_refused is not a graceful error.
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL,
                         connection->getLogPrefix() + "AsyncConnection::writeHandler Error was: '" + message + "'"),
              1u)
        << logs.dump();
    EXPECT_EQ(onContext(connection, [&] { return fake->writes.size(); }), 1u);
}

// The queue stays busy while the failure is told: a write that a handler
// queues then never starts on the transport that has just failed.
TEST_F(AsyncConnectionTest, AWriteQueuedWhileAFailureIsToldIsAbortedToo) {
    const auto connection = overFake();
    Outcomes outcomes;
    onContext(connection, [&] {
        connection->write(std::string("a"), 0, [&, connection](const error_code& ec, std::size_t n) {
            outcomes.handler("a")(ec, n);
            connection->write(std::string("from handler"), 0, outcomes.handler("from handler"));
        });
        connection->write(std::string("b"), 0, outcomes.handler("b"));
    });
    onContext(connection, [&] { fake->completeWrite(error::connection_reset); });
    settle(connection);
    const auto seen = outcomes.get();
    const std::vector<std::string> order = {"a", "b", "from handler"};
    ASSERT_EQ(seen.size(), order.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Every outcome, a's included, reports 0 bytes; the handler's write is told after b, at
        // the back of the queue.
        EXPECT_EQ(seen[i], (std::pair<std::string, Outcome>{order[i], {error::operation_aborted, 0}}));
    }
    // Only the failed write ever reached the fake.
    EXPECT_EQ(onContext(connection, [&] { return fake->writes; }), std::vector<std::string>{"a"});
    EXPECT_FALSE(connection->isWriting());
    EXPECT_EQ(reasons(), std::vector<std::string>{error_code(error::connection_reset).message()});
}

// postClose posts the close ahead of the task below, so the write in that task already finds the
// connection closed.
TEST_F(AsyncConnectionTest, AWriteAfterCloseIsAbortedAtOnce) {
    const auto connection = overFake();
    connection->postClose("closed");
    Outcomes outcomes;
    onContext(connection, [&] {
        connection->write(std::string("late"), 0, outcomes.handler("late"));
        EXPECT_EQ(outcomes.size(), 1u);  // ran before write returned
    });
    connection->postWrite(std::string("posted late"), 0, outcomes.handler("posted"));
    settle(connection);
    for (const auto& [name, outcome] : outcomes.get()) {
        EXPECT_EQ(outcome, (Outcome{error::operation_aborted, 0})) << name;
    }
    EXPECT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(onContext(connection, [&] { return fake->writes.empty(); }));
    // Writes after a close each fail with operation_aborted, but this is not an error: nothing
    // reaches errorSignal.
    EXPECT_TRUE(reasons().empty());
}

// Writes waiting behind the one in flight never reach a transport that has shut down.
TEST_F(AsyncConnectionTest, WritesWaitingAtCloseAreAbortedNotSent) {
    const auto connection = overFake();
    Outcomes outcomes;
    onContext(connection, [&] {
        connection->write(std::string("in flight"), 0, outcomes.handler("in flight"));
        connection->write(std::string("waiting"), 0, outcomes.handler("waiting"));
    });
    connection->postClose("bye");
    settle(connection);
    // The close aborts only the waiting write at once; the write in flight is told only when the
    // fake completes it.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.get()[0], (std::pair<std::string, Outcome>{"waiting", {error::operation_aborted, 0}}));
    onContext(connection, [&] { fake->completeWrite({}); });
    EXPECT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(onContext(connection, [&] { return fake->writes; }), std::vector<std::string>{"in flight"});
    EXPECT_FALSE(connection->isWriting());
}

// Offset 4 past a 3-byte string and size 3 over a 2-byte vector each fail on their own with
// invalid_argument, reach neither the transport nor errorSignal, and leave the connection open.
TEST_F(AsyncConnectionTest, AWriteWithBoundsPastItsDataFailsAloneWithInvalidArgument) {
    const auto connection = overFake();
    Outcomes outcomes;
    onContext(connection, [&] {
        connection->write(std::string("abc"), 4, outcomes.handler("offset"));
        connection->write(std::make_shared<std::vector<char>>(2, 'x'), 3, 0, outcomes.handler("size"));
    });
    for (const auto& [name, outcome] : outcomes.get()) {
        EXPECT_EQ(outcome, (Outcome{error::invalid_argument, 0})) << name;
    }
    EXPECT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(onContext(connection, [&] { return fake->writes.empty(); }));
    EXPECT_TRUE(reasons().empty());
    EXPECT_TRUE(connection->getCloseReason().empty());
}

// An empty IoHandler is accepted: the write still goes out and isWriting drops back to false.
TEST_F(AsyncConnectionTest, AWriteWithoutHandlerSucceedsSilently) {
    const auto connection = overFake();
    onContext(connection, [&] {
        fake->holdWrites = false;
        connection->write(std::string("quiet"), 0, IoHandler());
    });
    ASSERT_TRUE(waitUntil([&] { return !connection->isWriting(); }));
    EXPECT_EQ(onContext(connection, [&] { return fake->writes; }), std::vector<std::string>{"quiet"});
    EXPECT_TRUE(reasons().empty());
}

// Over real sockets

class AsyncConnectionSocketTest : public AsyncConnectionTest {
protected:
    // Connects a real TCP transport to the fixture's client, captures the peer address with
    // initEndpoint, and waits until the start callback has run, whatever its result.
    std::shared_ptr<AsyncConnection> overTcp(Listen where = Listen::V4) {
        auto transport = std::make_shared<TcpTransport>(pool.next(), nullptr);
        connectClient(transport->socket(), where);
        auto connection = std::make_shared<AsyncConnection>(transport);
        connection->init();
        connection->initEndpoint();
        std::promise<void> started;
        auto result = started.get_future();
        connection->postStartTransport([&](bool, const error_code&) { started.set_value(); });
        EXPECT_TRUE(waitFor(result));
        return connection;
    }
};

TEST_F(AsyncConnectionSocketTest, CapturesTheRemoteAddress) {
    struct Row {
        const char* name;
        Listen where;
        std::string ip;
        int length;
        int family;
    };
    // The lengths are the sizes of sockaddr_in and sockaddr_in6. On a dual-stack socket an IPv4
    // client's address text is the IPv4-mapped IPv6 form, yet getSockAddr returns it as a plain
    // AF_INET address.
    const Row rows[] = {
        {"IPv4", Listen::V4, "127.0.0.1", 16, AF_INET},
        {"IPv6", Listen::V6, "::1", 28, AF_INET6},
        {"IPv4 client on a dual-stack socket", Listen::DualStack, "::ffff:127.0.0.1", 16, AF_INET},
    };
    for (const auto& row : rows) {
        const auto connection = overTcp(row.where);
        EXPECT_EQ(connection->getRemoteIp(), row.ip) << row.name;
        // The remote port must be the client socket's own local port.
        EXPECT_EQ(connection->getRemotePort(), client->local_endpoint().port()) << row.name;
        const sockaddr* address = nullptr;
        int length = 0;
        ASSERT_TRUE(connection->getSockAddr(&address, &length)) << row.name;
        EXPECT_EQ(length, row.length) << row.name;
        EXPECT_EQ(address->sa_family, row.family) << row.name;
        if (row.family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
            // After ntohl, 0x7f000001 is the row's 127.0.0.1.
            EXPECT_EQ(ntohl(v4->sin_addr.s_addr), 0x7f000001u) << row.name;
            EXPECT_EQ(ntohs(v4->sin_port), client->local_endpoint().port()) << row.name;
        } else {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
            EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) << row.name;
        }
        connection->postClose("done");
    }
}

// setRemoteIp overrides the captured address: the port becomes 0, getSockAddr returns a rebuilt
// block, and a pointer taken earlier still reads the old, intact block.
TEST_F(AsyncConnectionSocketTest, SetRemoteIpReplacesAddressAndKeepsOldBlocksValid) {
    const auto connection = overTcp();
    const sockaddr* before = nullptr;
    int length = 0;
    ASSERT_TRUE(connection->getSockAddr(&before, &length));

    connection->setRemoteIp("10.0.0.1");
    EXPECT_EQ(connection->getRemoteIp(), "10.0.0.1");
    EXPECT_EQ(connection->getRemotePort(), 0);
    const sockaddr* after = nullptr;
    ASSERT_TRUE(connection->getSockAddr(&after, &length));
    EXPECT_EQ(length, 16);
    EXPECT_EQ(ntohl(reinterpret_cast<const sockaddr_in*>(after)->sin_addr.s_addr), 0x0a000001u);
    // The earlier block still holds the earlier address.
    EXPECT_EQ(ntohl(reinterpret_cast<const sockaddr_in*>(before)->sin_addr.s_addr), 0x7f000001u);

    // Text that does not parse is still stored as the IP but leaves no address block, and the
    // parse failure is logged at ERROR together with the text.
    connection->setRemoteIp("not an address");
    EXPECT_EQ(connection->getRemoteIp(), "not an address");
    EXPECT_FALSE(connection->getSockAddr(&after, &length));
    EXPECT_EQ(
        logs.count(log4cplus::ERROR_LOG_LEVEL,
                   connection->getLogPrefix() + "boost::asio::ip::address::from_string failed with error message: "),
        1u)
        << logs.dump();
    EXPECT_TRUE(logs.contains(" for ip 'not an address'"));
    // A null out-parameter makes getSockAddr fail; the check after the valid "::2" shows this
    // holds even when a block exists.
    EXPECT_FALSE(connection->getSockAddr(nullptr, &length));
    connection->setRemoteIp("::2");
    EXPECT_FALSE(connection->getSockAddr(&after, nullptr));
    ASSERT_TRUE(connection->getSockAddr(&after, &length));
    EXPECT_EQ(length, 28);
}

// The socket was never connected, so each of initEndpoint's three lookups fails and logs its own
// WARN, leaving the IP empty, the port 0 and no address block.
TEST_F(AsyncConnectionSocketTest, InitEndpointWithoutAPeerWarnsAndKeepsTheFields) {
    const auto connection = std::make_shared<AsyncConnection>(std::make_shared<TcpTransport>(pool.next(), nullptr));
    connection->initEndpoint();
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, connection->getLogPrefix() +
                                                        " Exception while getting remote ip caught. Therefore no "
                                                        "client ip will be visible. Error was: 'remote_endpoint: "),
              1u)
        << logs.dump();
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, connection->getLogPrefix() +
                                                        " Exception while getting remote port caught. Therefore "
                                                        "no client ip will be visible. Error was: remote_endpoint: "),
              1u);
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL,
                         connection->getLogPrefix() +
                             " Exception in getSockAddr_in caught. Therefore no network source information will "
                             "be available in windows security logs! Exception was: remote_endpoint: "),
              1u);
    EXPECT_EQ(connection->getRemoteIp(), "");
    EXPECT_EQ(connection->getRemotePort(), 0);
    const sockaddr* address = nullptr;
    int length = 0;
    EXPECT_FALSE(connection->getSockAddr(&address, &length));
}

// Over a transport without a socket, initEndpoint changes no field and logs nothing.
TEST_F(AsyncConnectionTest, InitEndpointOverATransportWithoutSocketDoesNothing) {
    const auto connection = overFake();
    connection->initEndpoint();
    EXPECT_EQ(connection->getRemoteIp(), "");
    EXPECT_TRUE(logs.events().empty()) << logs.dump();
}

// Fifty posted writes of about a kilobyte each must reach the client in post order with nothing
// lost, and each must report success.
TEST_F(AsyncConnectionSocketTest, WritesArriveInOrderAndCloseEndsTheStream) {
    const auto connection = overTcp();
    Outcomes outcomes;
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        // The number and a letter cycling from a to z make any misordered or dropped chunk show up
        // in the comparison.
        const std::string chunk = "chunk " + std::to_string(i) + std::string(1000, static_cast<char>('a' + i % 26));
        expected += chunk;
        connection->postWrite(chunk, 0, outcomes.handler(std::to_string(i)));
    }
    ASSERT_TRUE(waitUntil([&] { return outcomes.size() == 50; }));
    // Closing once every handler has run ends the client's stream with eof, after which the
    // transport reports disconnected.
    connection->postClose("done");
    const auto [received, end] = quenmark::test::readToEnd(clientIo, *client);
    EXPECT_EQ(received, expected);
    EXPECT_EQ(end, error::eof);
    const auto seen = outcomes.get();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, std::to_string(i));
        EXPECT_FALSE(seen[i].second.first) << i;
    }
    EXPECT_TRUE(waitUntil([&] { return !connection->isTransportConnected(); }));
}

// A peer that resets the connection ends it quietly: DEBUG, never WARN.
TEST_F(AsyncConnectionSocketTest, APeerResetClosesTheConnectionGracefully) {
    const auto connection = overTcp();
    // Linger on with a zero timeout makes close send a reset instead of a normal shutdown.
    client->set_option(boost::asio::socket_base::linger(true, 0));
    client->close();
    std::atomic<bool> failed{false};
    const std::string block(64 * 1024, 'x');
    // Early writes may still succeed into socket buffers, so up to 200 blocks of 64 KiB are
    // written until one reports an error.
    for (int i = 0; i < 200 && !failed; ++i) {
        std::promise<void> done;
        auto result = done.get_future();
        connection->postWrite(block, 0, [&](const error_code& ec, std::size_t) {
            failed = failed || static_cast<bool>(ec);
            done.set_value();
        });
        ASSERT_TRUE(waitFor(result));
    }
    ASSERT_TRUE(failed);
    // Settled twice so that the work the failed write posts, and any work that posts in turn, has
    // run before the checks.
    settle(connection);
    settle(connection);
    EXPECT_FALSE(connection->getCloseReason().empty());
    // The reset is logged once at DEBUG as a graceful close from writeHandler, with no WARN line.
    EXPECT_EQ(logs.count(log4cplus::DEBUG_LOG_LEVEL,
                         connection->getLogPrefix() + "Connection closed gracefully( AsyncConnection::writeHandler )."),
              1u)
        << logs.dump();
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, ""), 0u) << logs.dump();
}

// Pending operations keep the connection alive after its owner let go.
TEST_F(AsyncConnectionSocketTest, AQueuedWriteOutlivesTheOwnersReference) {
    auto connection = overTcp();
    std::weak_ptr<AsyncConnection> watch = connection;
    std::promise<Outcome> done;
    auto result = done.get_future();
    // The handler captures only the promise, so after the reset below, only the pending write
    // keeps the connection alive.
    connection->postWrite(std::string("still here"), 0, [&done](const error_code& ec, std::size_t n) {
        done.set_value({ec, n});
    });
    connection.reset();
    ASSERT_TRUE(waitFor(result));
    EXPECT_EQ(result.get(), (Outcome{error_code(), 10}));
    EXPECT_EQ(quenmark::test::readBytes(clientIo, *client, 10), "still here");
    // Once the write is done and nothing else is pending, the connection is destroyed.
    EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
}

// Over TLS

class AsyncConnectionTlsTest : public AsyncConnectionSocketTest {
protected:
    // The server context gets the self-signed test certificate and key before any TLS transport is
    // built from it.
    void SetUp() override {
        AsyncConnectionSocketTest::SetUp();
        serverContext.use_certificate_chain(boost::asio::buffer(certificate.certificatePem()));
        serverContext.use_private_key(boost::asio::buffer(certificate.keyPem()), boost::asio::ssl::context::pem);
    }
    std::shared_ptr<AsyncConnection> overTls() {
        auto transport =
            std::make_shared<quenmark::transport::SSLTransport>(pool.next(), serverContext, true, nullptr, "");
        connectClient(transport->socket());
        auto connection = std::make_shared<AsyncConnection>(transport);
        connection->init();
        connection->connectedSignal.connect([this] { ++connectedSignals; });
        // Started without a callback; progress is observed through connectedSignal and the close
        // reason.
        connection->postStartTransport(nullptr);
        return connection;
    }

    const quenmark::test::TestCertificate certificate = quenmark::test::TestCertificate::selfSigned();
    boost::asio::ssl::context serverContext{boost::asio::ssl::context::tls_server};
    std::atomic<int> connectedSignals{0};
};

// From the connection's construction on, the transport logs under the connection's tag.
TEST_F(AsyncConnectionTlsTest, AFailedHandshakeIsLoggedUnderTheConnectionsTagAndCloses) {
    // The client sends plain HTTP instead of a TLS handshake, so the handshake fails. The close
    // reason starts with "SSLTransport: ", and the handshake error is logged at WARN under the
    // connection's cid prefix, not the transport's tid.
    const auto connection = overTls();
    quenmark::test::writeBytes(clientIo, *client, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return !connection->getCloseReason().empty(); }));
    EXPECT_EQ(connection->getCloseReason().rfind("SSLTransport: ", 0), 0u) << connection->getCloseReason();
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL,
                         cidPrefix(connection->getConnectionId()) + "SSLTransport::handle_handshake Error was: '"),
              1u)
        << logs.dump();
    EXPECT_EQ(connectedSignals, 0);
    // The socket is closed: the client sees the end of the stream.
    EXPECT_NE(quenmark::test::readToEnd(clientIo, *client).second, boost::asio::error::would_block);
}

TEST_F(AsyncConnectionTlsTest, ACloseEndsTheTlsStreamCleanly) {
    const auto connection = overTls();
    // The TLS client takes over the raw client socket and completes a handshake on it.
    quenmark::test::TlsClient peer(std::move(*client));
    ASSERT_FALSE(peer.handshakeError());
    ASSERT_TRUE(waitUntil([&] { return connectedSignals == 1; }));
    EXPECT_TRUE(connection->isTransportConnected());

    connection->postWrite(std::string("first "), 0, IoHandler());
    connection->postWrite(std::string("second"), 0, IoHandler());
    // Both queued writes arrive decrypted and in order.
    EXPECT_EQ(peer.read(12), "first second");
    // The TLS close does not wait for a write still in flight (its close_notify would queue
    // behind it while the socket closes), so close once the queue is idle.
    ASSERT_TRUE(waitUntil([&] { return !connection->isWriting(); }));
    connection->postClose("bye");
    // close_notify before the TCP close: a clean TLS end of stream, not a truncation.
    EXPECT_EQ(peer.readToEnd().second, boost::asio::error::eof);
    EXPECT_TRUE(waitUntil([&] { return connection->getCloseReason() == "bye"; }));
    EXPECT_TRUE(waitUntil([&] { return !connection->isTransportConnected(); }));
    // A clean TLS close logs neither WARN nor ERROR.
    EXPECT_EQ(logs.count(log4cplus::WARN_LOG_LEVEL, ""), 0u) << logs.dump();
    EXPECT_EQ(logs.count(log4cplus::ERROR_LOG_LEVEL, ""), 0u) << logs.dump();
}

}  // namespace
