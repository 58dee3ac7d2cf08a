/*
 * Runs NetworkIO's receives, sends and connects against a scripted connection and limiter, and
 * checks the reported result, the size of each call made and the bytes the monitors counted. A
 * test starts a transfer with a callback that fills an Outcome, waits for it, then reads what the
 * connection recorded. Callbacks capture the Outcome by value, so its copies have to share one
 * state. Buffers belong to the test and must stay alive until the callback has run. The queue and
 * the half-open count are reached through static calls and shared between tests, so they are
 * compared with an earlier value or a lower bound.
 */
#include "engine/client/connections/NetworkIO.hpp"

#include "engine/client/rates/ConnectionMonitor.hpp"
#include "tests/engine/client/connections/ScriptedConnection.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

using namespace ConnectionTesting;
using Kelvane::Client::ConnectionMonitor;
using Kelvane::Client::TransferType;
using Kelvane::Client::Connections::NetworkIO;

namespace {

using Result = std::pair<bool, int>;

// The bytes run 3, 10, 17 and so on, wrapping at 256: index 37 gives 262, stored as 6. As 7 is
// odd, a value comes back only after 256 bytes, so a part written at the wrong offset shows up
// unless it is off by a multiple of 256.
std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

} // namespace

TEST(NetworkIOTest, HandshakeSizedReceiveIsOneCallCountedAsProtocol) {
    auto connection = std::make_shared<ScriptedConnection>(Pattern(68));
    auto monitor = std::make_shared<ConnectionMonitor>(12);
    std::vector<std::uint8_t> buffer(68);
    Outcome<Result> done;
    // With no limiter the transfer needs no grant, and the last null leaves out the second
    // monitor. No transfer type is given, so the 68 bytes are classed by their size.
    NetworkIO::EnqueueReceive(connection, buffer, nullptr, monitor, nullptr, [done](bool ok, int count) {
        done.Set({ok, count});
    });
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(done.Get(), Result(true, 68));
    // A list with the single entry 68, meaning one call for the whole range, not 68 entries.
    EXPECT_EQ(connection->ReceiveCalls(), std::vector<std::size_t>{68});
    EXPECT_EQ(buffer, Pattern(68));
    EXPECT_EQ(monitor->ProtocolBytesDownloaded(), 68);
    EXPECT_EQ(monitor->DataBytesDownloaded(), 0);
}

// How a send is cut depends on what the limiter grants at once: the whole
// range when it grants that much (a gate, or a rich budget), else calls of up
// to eight chunks, else one chunk per call.
struct ChunkCase {
    const char* name;
    // The most chunks the scripted limiter grants at once; 0 refuses the transfer.
    int maxGrant;
    std::size_t size;
    // The expected size of each send call, in order; together they add up to size.
    std::vector<std::size_t> calls;
};

class NetworkIOChunkTest : public testing::TestWithParam<ChunkCase> {};

TEST_P(NetworkIOChunkTest, SendIsCutIntoLimiterChunks) {
    const auto& param = GetParam();
    auto connection = std::make_shared<ScriptedConnection>();
    auto limiter = std::make_shared<ScriptedLimiter>();
    limiter->maxGrant = param.maxGrant;
    auto peer = std::make_shared<ConnectionMonitor>(12);
    auto torrent = std::make_shared<ConnectionMonitor>(12);
    const auto bytes = Pattern(param.size);
    Outcome<Result> done;
    NetworkIO::EnqueueSend(connection, bytes, limiter, peer, torrent, [done](bool ok, int count) {
        done.Set({ok, count});
    });
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(done.Get(), Result(true, static_cast<int>(param.size)));
    EXPECT_EQ(connection->SendCalls(), param.calls);
    // The call sizes alone would not show a chunk sent twice or from the wrong offset; the bytes
    // that went out do.
    EXPECT_EQ(connection->Outbound(), bytes);
    // A block or more is data, in both monitors.
    EXPECT_EQ(peer->DataBytesUploaded(), static_cast<std::int64_t>(param.size));
    EXPECT_EQ(torrent->DataBytesUploaded(), static_cast<std::int64_t>(param.size));
    EXPECT_EQ(peer->ProtocolBytesUploaded(), 0);
}

// The chunk here is 2080 bytes. A 16384-byte block needs 8 of them, so a grant of 8 covers it in
// one call, while single grants give seven full chunks (14560) and a last one of 1824. For 65536
// bytes, 32 chunks are needed: a grant of 8 falls short, which leaves three calls of 16640 and one
// of 15616.
INSTANTIATE_TEST_SUITE_P(
    Grants, NetworkIOChunkTest,
    testing::Values(ChunkCase{"WholeBlock", 8, 16384, {16384}},
                    ChunkCase{"OneChunkAtATime", 1, 16384, {2080, 2080, 2080, 2080, 2080, 2080, 2080, 1824}},
                    ChunkCase{"LongRangeInCallsOfEightChunks", 8, 65536, {16640, 16640, 16640, 15616}},
                    ChunkCase{"LongRangeAtOnceWhenGranted", 32, 65536, {65536}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkIOTest, PartialTransfersAreResumedUntilTheRangeIsDone) {
    // The peer hands out odd sizes; the transfer keeps asking for the rest.
    const auto bytes = Pattern(10000);
    for (auto completion : {ScriptedConnection::Completion::Inline, ScriptedConnection::Completion::Posted}) {
        auto connection = std::make_shared<ScriptedConnection>(
            bytes, std::vector<std::size_t>{1, 333, 4096, 7}, completion);
        std::vector<std::uint8_t> buffer(bytes.size());
        Outcome<Result> done;
        NetworkIO::EnqueueReceive(connection, buffer, nullptr, nullptr, nullptr, [done](bool ok, int count) {
            done.Set({ok, count});
        });
        ASSERT_TRUE(done.Wait());
        EXPECT_EQ(done.Get(), Result(true, 10000));
        EXPECT_EQ(buffer, bytes);
        const auto calls = connection->ReceiveCalls();
        // The four scripted sizes add up to 4437 of the 10000 bytes, so at least a fifth call has
        // to follow.
        EXPECT_GT(calls.size(), 4u);
    }
}

TEST(NetworkIOTest, ManyCallsCompletingAtOnceDoNotGrowTheStack) {
    // One byte per call, each completing inside the call: a transfer that
    // recursed per call would overflow the stack long before the end.
    const auto bytes = Pattern(100000);
    auto connection = std::make_shared<ScriptedConnection>(bytes, std::vector<std::size_t>{1},
                                                           ScriptedConnection::Completion::Inline);
    std::vector<std::uint8_t> buffer(bytes.size());
    Outcome<Result> done;
    NetworkIO::EnqueueReceive(connection, buffer, nullptr, nullptr, nullptr, [done](bool ok, int count) {
        done.Set({ok, count});
    });
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(done.Get(), Result(true, 100000));
    EXPECT_EQ(buffer, bytes);
}

TEST(NetworkIOTest, FailuresReportOnceWithNothingTransferred) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> inbound; // fewer bytes than asked: the peer closes
        // Makes the call itself fail to start, although the 100 bytes waiting would be enough for
        // the 50 asked.
        bool failBegin;
    };
    const Case cases[] = {
        {"PeerClosesAtOnce", {}, false},
        {"PeerClosesMidway", Pattern(10), false},
        {"CallCannotStart", Pattern(100), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = std::make_shared<ScriptedConnection>(c.inbound);
        connection->failBegin = c.failBegin;
        std::vector<std::uint8_t> buffer(50);
        Outcome<Result> done;
        NetworkIO::EnqueueReceive(connection, buffer, nullptr, nullptr, nullptr, [done](bool ok, int count) {
            done.Set({ok, count});
        });
        ASSERT_TRUE(done.Wait());
        // The count is 0 even when the peer closes midway: the 10 bytes that did arrive are not
        // reported.
        EXPECT_EQ(done.Get(), Result(false, 0));
        // Leaves time for a wrong second callback to arrive before the extra calls are counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(done.ExtraCalls(), 0);
    }
}

TEST(NetworkIOTest, RefusedTransferWaitsInTheQueueUntilTheLimiterLetsItGo) {
    auto connection = std::make_shared<ScriptedConnection>(Pattern(5000));
    auto limiter = std::make_shared<ScriptedLimiter>();
    // Set before the transfer is queued, so that its first request is already refused.
    limiter->maxGrant = 0;
    std::vector<std::uint8_t> buffer(5000);
    Outcome<Result> done;
    NetworkIO::EnqueueReceive(connection, buffer, limiter, nullptr, nullptr, [done](bool ok, int count) {
        done.Set({ok, count});
    });

    // Refused, it is asked again on every drain and stays queued, silent.
    const auto before = limiter->Asked().size();
    // Drains the queue by hand, so the limiter is asked again without waiting for the timer.
    NetworkIO::ProcessQueues();
    // A wait of zero only looks whether the callback has run.
    EXPECT_FALSE(done.Wait(std::chrono::seconds(0)));
    EXPECT_GE(NetworkIO::QueuedTransfers(), 1u);
    EXPECT_GT(limiter->Asked().size(), before);
    EXPECT_TRUE(connection->ReceiveCalls().empty());

    limiter->maxGrant = 1;
    ASSERT_TRUE(done.Wait()); // the queue's own timer lets it go
    EXPECT_EQ(done.Get(), Result(true, 5000));
    EXPECT_EQ(buffer, Pattern(5000));
    // One chunk per grant caps each call at the chunk length, so 5000 bytes need at least three
    // calls, such as 2080, 2080 and 840.
    for (auto size : connection->ReceiveCalls())
        EXPECT_LE(size, static_cast<std::size_t>(NetworkIO::ChunkLength));
}

TEST(NetworkIOTest, CallerMaySayWhatTheBytesCarry) {
    auto connection = std::make_shared<ScriptedConnection>(Pattern(100));
    auto monitor = std::make_shared<ConnectionMonitor>(12);
    std::vector<std::uint8_t> buffer(100);
    Outcome<Result> done;
    NetworkIO::EnqueueReceive(
        connection, buffer, nullptr, monitor, nullptr,
        [done](bool ok, int count) {
            done.Set({ok, count});
        },
        TransferType::Data);
    // By size alone 100 bytes would count as protocol, being less than a block; the type passed in
    // overrides that.
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(monitor->DataBytesDownloaded(), 100);
}

TEST(NetworkIOTest, ConnectThatNeverEndsIsDisposedByTheTimeOut) {
    auto connection = std::make_shared<ScriptedConnection>();
    const int before = NetworkIO::HalfOpens();
    Outcome<Result> done;
    // Nothing in the script ends this connect, so only the 50 ms limit can. The time-out disposes
    // the connection and the caller gets an ordinary failure.
    NetworkIO::EnqueueConnect(
        connection,
        [done](bool ok, int count) {
            done.Set({ok, count});
        },
        std::chrono::milliseconds(50));
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(done.Get(), Result(false, 0));
    EXPECT_TRUE(connection->disposed.load());
    // Read right after the callback, so the count has to be lowered before the callback runs, not
    // after it.
    EXPECT_EQ(NetworkIO::HalfOpens(), before);
}

TEST(NetworkIOTest, ConnectReportsSuccessAndCountsHalfOpensMeanwhile) {
    auto connection = std::make_shared<ScriptedConnection>();
    const int before = NetworkIO::HalfOpens();
    Outcome<Result> done;
    NetworkIO::EnqueueConnect(connection, [done](bool ok, int count) { done.Set({ok, count}); });
    // Read without waiting: the connect must be counted by the time EnqueueConnect returns, and it
    // cannot have ended yet, since only the Dispose below ends it.
    EXPECT_EQ(NetworkIO::HalfOpens(), before + 1);
    connection->Dispose(); // stands in for the connect ending: here, as a failure
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(done.Get(), Result(false, 0));
    EXPECT_EQ(NetworkIO::HalfOpens(), before);

    auto quick = std::make_shared<ScriptedConnection>();
    // Has to be set before the connect is queued, as the script may be consulted at once.
    quick->connectSucceeds = true;
    Outcome<Result> connected;
    NetworkIO::EnqueueConnect(quick, [connected](bool ok, int count) { connected.Set({ok, count}); });
    ASSERT_TRUE(connected.Wait());
    // A connect moves no bytes, so success comes with a count of 0.
    EXPECT_EQ(connected.Get(), Result(true, 0));
    // After a success the connection stays open for the caller; disposal belongs to the time-out
    // alone.
    EXPECT_FALSE(quick->disposed.load());
}
