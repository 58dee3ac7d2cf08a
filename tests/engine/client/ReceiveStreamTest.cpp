// The receive stream over a scripted connection: frames cut anywhere by the
// reads, deciphered once in order, handed over in runs, held back when the
// taker falls behind, and ended cleanly by a bad frame or the peer closing.
#include "engine/client/ReceiveStream.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/encryption/IEncryption.hpp"
#include "engine/client/messages/BitfieldMessage.hpp"
#include "engine/client/messages/HaveMessage.hpp"
#include "engine/client/messages/KeepAliveMessage.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/messages/RequestMessage.hpp"
#include "engine/client/messages/UnChokeMessage.hpp"
#include "engine/client/runtime/BufferManager.hpp"
#include "tests/engine/client/connections/ScriptedConnection.hpp"
#include "tests/engine/client/support/FramingTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace ConnectionTesting;
using namespace FramingTesting;
using Kelvane::Client::ClientEngine;
using Kelvane::Client::ReceiveStream;
using Kelvane::Client::Encryption::IEncryption;
using namespace Kelvane::Client::Messages;
using namespace std::chrono_literals;

namespace {

void ExpectSame(const PeerMessage& got, const PeerMessage& sent) {
    EXPECT_TRUE(got.Equals(sent)) << got.ToString() << " vs " << sent.ToString();
    const auto* piece = dynamic_cast<const PieceMessage*>(&got);
    if (!piece)
        return;
    const auto& original = dynamic_cast<const PieceMessage&>(sent);
    ASSERT_GE(piece->Data.Size(), static_cast<std::size_t>(original.RequestLength));
    EXPECT_EQ(0, std::memcmp(piece->Data.Data(), original.Data.Data(),
                             static_cast<std::size_t>(original.RequestLength)));
}

// Takes what the stream holds each time it says so, like the engine loop.
class Taker {
public:
    ReceiveStream::Ready Ready() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++ready_;
            changed_.notify_all();
        };
    }

    // Takes until the stream fails or `count` messages are in; false on time-out.
    bool TakeUntilEnd(ReceiveStream& stream, std::size_t count = SIZE_MAX) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (!changed_.wait_until(lock, deadline, [&] { return ready_ > taken_; }))
                    return false;
                taken_ = ready_;
            }
            if (!stream.Take(messages))
                return ended = true;
            if (messages.size() >= count)
                return true;
        }
    }

    int ReadyCalls() {
        std::lock_guard lock(mutex_);
        return ready_;
    }

    std::vector<std::shared_ptr<PeerMessage>> messages;
    bool ended = false;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int ready_ = 0;
    int taken_ = 0;
};

std::vector<std::shared_ptr<PeerMessage>> SampleMessages() {
    return {std::make_shared<KeepAliveMessage>(),
            std::make_shared<HaveMessage>(7),
            std::make_shared<RequestMessage>(1, 16384, 16384),
            Piece(3, 0, 16384),
            std::make_shared<UnChokeMessage>(),
            Piece(4, 32768, 100),
            Piece(5, 0, 40000), // longer than the first read buffer
            std::make_shared<HaveMessage>(123456)};
}

} // namespace

struct CutCase {
    const char* name;
    std::vector<std::size_t> pieces; // bytes the peer hands out per read, cycling
    bool enciphered;
};

class ReceiveStreamCutTest
    : public testing::TestWithParam<std::tuple<CutCase, ScriptedConnection::Completion>> {};

TEST_P(ReceiveStreamCutTest, EveryMessageArrivesInOrderWhateverTheReadsCut) {
    const auto& [param, completion] = GetParam();
    const auto sent = SampleMessages();
    auto bytes = Encode(sent);
    std::shared_ptr<IEncryption> decryptor;
    if (param.enciphered) {
        RunningXor cipher;
        cipher.Encrypt(std::span<std::uint8_t>(bytes));
        decryptor = std::make_shared<RunningXor>();
    }
    auto connection = std::make_shared<ScriptedConnection>(bytes, param.pieces, completion);
    Taker taker;
    auto stream = ReceiveStream::Start(connection, decryptor, nullptr, nullptr, nullptr, taker.Ready());
    ASSERT_TRUE(taker.TakeUntilEnd(*stream));
    // The peer closing after the last frame ends the stream.
    EXPECT_TRUE(taker.ended);
    ASSERT_EQ(taker.messages.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        ExpectSame(*taker.messages[i], *sent[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, ReceiveStreamCutTest,
    testing::Combine(
        testing::Values(CutCase{"ByteByByte", {1}, false}, CutCase{"OddSizes", {3, 17, 5, 1000}, true},
                        CutCase{"WholeReads", {}, false}, CutCase{"WholeReadsEnciphered", {}, true}),
        testing::Values(ScriptedConnection::Completion::Inline, ScriptedConnection::Completion::Posted)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == ScriptedConnection::Completion::Inline ? "Inline" : "Posted");
    });

TEST(ReceiveStreamTest, ABadFrameEndsTheStreamAfterTheMessagesBeforeIt) {
    const std::vector<std::uint8_t> bad[] = {
        Frame(65537, BitfieldMessage::MessageId, 0),  // above the frame limit
        Frame(0xFFFFFFFFu, 5, 0),                     // as large as the prefix goes
        Frame(1, 99, 0),                              // unknown id
        Frame(3, HaveMessage::MessageId, 2),          // a Have too short for its index
        Frame(9 + 70000, PieceMessage::MessageId, 8), // a block no request can ask for
    };
    for (const auto& frameBytes : bad) {
        auto bytes = Encode({std::make_shared<HaveMessage>(1), std::make_shared<HaveMessage>(2)});
        bytes.insert(bytes.end(), frameBytes.begin(), frameBytes.end());
        // More good bytes after the bad frame: never read as messages.
        const auto after = Encode({std::make_shared<HaveMessage>(3)});
        bytes.insert(bytes.end(), after.begin(), after.end());
        auto connection = std::make_shared<ScriptedConnection>(bytes);
        Taker taker;
        auto stream = ReceiveStream::Start(connection, nullptr, nullptr, nullptr, nullptr, taker.Ready());
        ASSERT_TRUE(taker.TakeUntilEnd(*stream));
        EXPECT_TRUE(taker.ended);
        ASSERT_EQ(taker.messages.size(), 2u);
        EXPECT_TRUE(taker.messages[1]->Equals(HaveMessage(2)));
    }
}

TEST(ReceiveStreamTest, AFastPeerIsHeldBackUntilTheTakerCatchesUp) {
    // Far more blocks than the stream may hold: it must pause, and lose
    // nothing when it goes on.
    std::vector<std::shared_ptr<PeerMessage>> sent;
    for (int i = 0; i < 64; ++i)
        sent.push_back(Piece(i, 0, 16384));
    auto connection = std::make_shared<ScriptedConnection>(Encode(sent));
    Taker taker;
    auto stream = ReceiveStream::Start(connection, nullptr, nullptr, nullptr, nullptr, taker.Ready());

    // Nobody takes: reading stops at the bound (plus at most one read's worth).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::size_t held = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        held = stream->HeldBytes();
        if (held >= ReceiveStream::MaxHeldBytes)
            break;
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    held = stream->HeldBytes();
    EXPECT_GE(held, ReceiveStream::MaxHeldBytes);
    EXPECT_LE(held, ReceiveStream::MaxHeldBytes + ReceiveStream::MaxBufferSize);
    EXPECT_EQ(taker.ReadyCalls(), 1) << "told once for the whole run";

    ASSERT_TRUE(taker.TakeUntilEnd(*stream));
    EXPECT_TRUE(taker.ended);
    ASSERT_EQ(taker.messages.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        ExpectSame(*taker.messages[i], *sent[i]);
}

TEST(ReceiveStreamTest, AStoppedStreamHandsNothingOver) {
    auto connection = std::make_shared<ScriptedConnection>(Encode({std::make_shared<HaveMessage>(1)}),
                                                           std::vector<std::size_t>{},
                                                           ScriptedConnection::Completion::Posted);
    Taker taker;
    auto stream = ReceiveStream::Start(connection, nullptr, nullptr, nullptr, nullptr, taker.Ready());
    stream->Stop();
    connection->Dispose();
    std::this_thread::sleep_for(50ms);
    std::vector<std::shared_ptr<PeerMessage>> out;
    stream->Take(out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(stream->HeldBytes(), 0u);
}
