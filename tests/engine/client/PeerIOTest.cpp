/*
 * Drives PeerIO's send and receive calls and checks how they frame, encipher and report messages.
 * Except in the last test, which uses a loopback socket pair, the calls run on a
 * ScriptedConnection that hands out prepared bytes and records what it is asked for and sent.
 * Results come back through callbacks, so a test passes a copy of an Outcome into the callback,
 * waits on its own copy and then reads the value. A cipher object is kept for a whole stream, and
 * the two ends use separate objects that start out equal and must see the bytes in the same order.
 */
#include "engine/client/PeerIO.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/connections/ConnectionRegistry.hpp"
#include "engine/client/connections/NetworkIO.hpp"
#include "engine/client/connections/SocketListener.hpp"
#include "engine/client/encryption/IEncryption.hpp"
#include "engine/client/messages/BitfieldMessage.hpp"
#include "engine/client/messages/HandshakeMessage.hpp"
#include "engine/client/messages/HaveMessage.hpp"
#include "engine/client/messages/KeepAliveMessage.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/messages/RequestMessage.hpp"
#include "engine/client/messages/UnChokeMessage.hpp"
#include "engine/client/runtime/BufferManager.hpp"
#include "tests/engine/client/connections/ScriptedConnection.hpp"
#include "tests/engine/client/support/FramingTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace ConnectionTesting;
using namespace FramingTesting;
using Kelvane::Client::BufferManager;
using Kelvane::Client::ClientEngine;
using Kelvane::Client::PeerIO;
using Kelvane::Client::Connections::IConnection;
using Kelvane::Client::Encryption::IEncryption;
using namespace Kelvane::Client::Messages;

namespace {

using Received = std::pair<bool, std::shared_ptr<PeerMessage>>;

// Turns the callback interface into a blocking call for one message. The lambda holds a copy of
// done, and the two must share their state, since the local one is waited on. EXPECT is used
// because gtest's ASSERT macros cannot leave a function that returns a value.
Received ReceiveOne(const std::shared_ptr<IConnection>& connection,
                    const std::shared_ptr<IEncryption>& decryptor) {
    Outcome<Received> done;
    PeerIO::EnqueueReceiveMessage(connection, decryptor, nullptr, nullptr, nullptr,
                                  [done](bool ok, std::shared_ptr<PeerMessage> message) {
                                      done.Set({ok, message});
                                  });
    EXPECT_TRUE(done.Wait());
    return done.Get();
}

// Mixes the shapes a decoder has to tell apart: a keep-alive is a zero length prefix without an
// id, UnChoke has an id and no body, Have and Request have small fixed bodies, and the two blocks
// differ in size. They follow each other in one stream, so taking one byte too many or too few
// from a message spoils the next.
std::vector<std::shared_ptr<PeerMessage>> SampleMessages() {
    return {std::make_shared<KeepAliveMessage>(),
            std::make_shared<HaveMessage>(7),
            std::make_shared<RequestMessage>(1, 16384, 16384),
            Piece(3, 0, 16384),
            std::make_shared<UnChokeMessage>(),
            Piece(4, 32768, 100),
            std::make_shared<HaveMessage>(123456)};
}

} // namespace

struct FramingCase {
    const char* name;
    std::vector<std::size_t> pieces; // bytes the peer hands out per read, cycling
    bool enciphered;
};

class PeerIOFramingTest
    : public testing::TestWithParam<std::tuple<FramingCase, ScriptedConnection::Completion>> {};

TEST_P(PeerIOFramingTest, FramesAreDecodedWhateverTheReadsCutThem) {
    const auto& [param, completion] = GetParam();
    const auto messages = SampleMessages();
    auto stream = Encode(messages);
    std::shared_ptr<IEncryption> decryptor;
    // The stream is enciphered in a single call, while the receiver deciphers it in whatever
    // portions it reads. That works out only if its cipher has advanced by exactly the bytes
    // consumed so far, so one decryptor serves the whole loop.
    if (param.enciphered) {
        RunningXor cipher;
        cipher.Encrypt(std::span<std::uint8_t>(stream));
        decryptor = std::make_shared<RunningXor>();
    }
    auto connection = std::make_shared<ScriptedConnection>(stream, param.pieces, completion);
    for (const auto& expected : messages) {
        auto [ok, message] = ReceiveOne(connection, decryptor);
        ASSERT_TRUE(ok) << expected->ToString();
        ASSERT_NE(message, nullptr);
        EXPECT_TRUE(message->Equals(*expected)) << message->ToString() << " vs " << expected->ToString();
        if (auto piece = std::dynamic_pointer_cast<PieceMessage>(message)) {
            auto sent = std::static_pointer_cast<PieceMessage>(expected);
            // The buffer may be larger than the block, so its size is checked as a lower bound and
            // just the block's own bytes are compared. Comparing them here keeps the check
            // independent of what Equals covers.
            ASSERT_GE(piece->Data.Size(), static_cast<std::size_t>(piece->RequestLength));
            EXPECT_EQ(0, std::memcmp(piece->Data.Data(), sent->Data.Data(),
                                     static_cast<std::size_t>(sent->RequestLength)));
            // The block starts behind 4 bytes of length, 1 of id, 4 of piece index and 4 of block
            // offset: 13 in all.
            EXPECT_EQ(piece->DataOffset, 13);
        }
    }
    // The stream is over: the next receive fails.
    EXPECT_FALSE(ReceiveOne(connection, decryptor).first);
}

// Four cuts times two completion modes give eight tests. ByteByByte spreads the length prefix over
// four reads; in OddSizes the first read ends after 3 of its 4 bytes.
INSTANTIATE_TEST_SUITE_P(Cuts, PeerIOFramingTest,
                         testing::Combine(testing::Values(FramingCase{"ByteByByte", {1}, false},
                                                          FramingCase{"OddSizes", {3, 17, 5, 1000}, true},
                                                          FramingCase{"WholeReads", {}, false},
                                                          FramingCase{"WholeReadsEnciphered", {}, true}),
                                          testing::Values(ScriptedConnection::Completion::Inline,
                                                          ScriptedConnection::Completion::Posted)),
                         [](const auto& info) {
                             // The mode has to be part of the name, as gtest requires the names
                             // within a suite to be unique.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == ScriptedConnection::Completion::Inline
                                         ? "Inline"
                                         : "Posted");
                         });

TEST(PeerIOTest, OversizedLengthIsRefusedBeforeAnyBodyIsRead) {
    // 65537 is one above the limit. The other two turn negative when taken as a signed 32-bit int
    // (0xFFFFFFFF becomes -1), so a signed check for too large a value would let them through.
    for (std::uint32_t length : {65537u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        auto connection = std::make_shared<ScriptedConnection>(Frame(length, 5, 100));
        auto [ok, message] = ReceiveOne(connection, nullptr);
        EXPECT_FALSE(ok);
        EXPECT_EQ(message, nullptr);
        // One request for 4 bytes, the length prefix: the refusal comes before anything is read on
        // the strength of the claimed length.
        EXPECT_EQ(connection->ReceiveCalls(), std::vector<std::size_t>{4});
    }
    // The limit itself is a frame like any other.
    auto connection = std::make_shared<ScriptedConnection>(Frame(65536, BitfieldMessage::MessageId, 65535));
    // The length counts the id as well: 1 + 65535 bytes of body make 65536.
    auto [ok, message] = ReceiveOne(connection, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_NE(std::dynamic_pointer_cast<BitfieldMessage>(message), nullptr);
}

TEST(PeerIOTest, BadFramesEndTheReceiveWithFailure) {
    // Length 3 leaves a Have 2 bytes for an index that takes 4. 9 + 70000 = 70009 announces id,
    // index, offset and a 70000-byte block, which is beyond the 65536 accepted in the test above.
    const std::vector<std::uint8_t> cases[] = {
        Frame(1, 99, 0),                              // unknown id
        Frame(3, HaveMessage::MessageId, 2),          // a Have too short for its index
        Frame(9 + 70000, PieceMessage::MessageId, 8), // a block no request can ask for
    };
    for (const auto& frame : cases) {
        auto connection = std::make_shared<ScriptedConnection>(frame);
        EXPECT_FALSE(ReceiveOne(connection, nullptr).first);
    }
}

TEST(PeerIOTest, CallbackNeverRunsInsideTheEnqueueCall) {
    // Everything is already there and completes at once; still the caller
    // returns before its callback runs.
    auto connection = std::make_shared<ScriptedConnection>(Encode({std::make_shared<HaveMessage>(1)}),
                                                           std::vector<std::size_t>{},
                                                           ScriptedConnection::Completion::Inline);
    // A callback run inside the call would be on this thread, so comparing thread ids tells the
    // two cases apart without relying on timing.
    const auto caller = std::this_thread::get_id();
    Outcome<bool> done;
    PeerIO::EnqueueReceiveMessage(connection, nullptr, nullptr, nullptr, nullptr,
                                  [done, caller](bool ok, std::shared_ptr<PeerMessage>) {
                                      // Both conditions go into one flag, so a failed receive
                                      // cannot pass for a properly deferred callback.
                                      done.Set(ok && std::this_thread::get_id() != caller);
                                  });
    ASSERT_TRUE(done.Wait());
    EXPECT_TRUE(done.Get());
}

TEST(PeerIOTest, HandshakeIsReceivedWholeAndDeciphered) {
    const Kelvane::Common::InfoHash hash(std::vector<std::uint8_t>(20, 0xAB));
    HandshakeMessage sent(hash, "-KV0600-123456781234", "BitTorrent protocol");
    // 1 + 19 + 8 + 20 + 20 = 68: protocol length, protocol, reserved bytes, info hash and peer id.
    std::vector<std::uint8_t> bytes(68);
    sent.Encode(bytes, 0);
    RunningXor cipher;
    cipher.Encrypt(std::span<std::uint8_t>(bytes));
    // Reads cycle through 10, 1 and 40 bytes, so the handshake takes at least six of them: 10 + 1
    // + 40 + 10 + 1 makes 62 and leaves 6.
    auto connection = std::make_shared<ScriptedConnection>(bytes, std::vector<std::size_t>{10, 1, 40});
    Outcome<std::pair<bool, std::shared_ptr<HandshakeMessage>>> done;
    PeerIO::EnqueueReceiveHandshake(connection, std::make_shared<RunningXor>(),
                                    [done](bool ok, std::shared_ptr<HandshakeMessage> message) {
                                        done.Set({ok, message});
                                    });
    ASSERT_TRUE(done.Wait());
    auto [ok, message] = done.Get();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(message->Equals(sent));
    EXPECT_EQ(message->PeerId, "-KV0600-123456781234");
}

namespace {

// Claims ten bytes and writes only its header: whatever else goes out must
// not be what the buffer held before.
class ShortWriter : public PeerMessage {
public:
    int ByteLength() const override { return 10; }
    void Decode(std::span<const std::uint8_t>, int, int) override {}
    int Encode(std::span<std::uint8_t> buffer, int offset) const override {
        CheckRoom(buffer, offset);
        // The header is the length prefix and the id: 10 - 4 = 6, then 42. The other five of the
        // ten claimed bytes stay as they were in the buffer, yet Encode reports 10.
        WriteHeader(buffer, offset, 42);
        return 10;
    }
};

} // namespace

TEST(PeerIOTest, SendEnciphersExactlyTheMessageAndNeverLeaksStaleBytes) {
    {
        // Leave secrets in the pool's small buffers.
        std::vector<Kelvane::Client::PooledBuffer> dirty;
        // The eight buffers are held at the same time, so the pool has to hand out different ones;
        // they go back when dirty is destroyed. Size() is filled rather than the 10 asked for,
        // because a buffer may be larger.
        for (int i = 0; i < 8; ++i) {
            dirty.push_back(ClientEngine::BufferManager()->GetBuffer(10));
            std::memset(dirty.back().Data(), 0xAA, dirty.back().Size());
        }
    }
    auto connection = std::make_shared<ScriptedConnection>();
    Outcome<std::pair<bool, int>> done;
    PeerIO::EnqueueSendMessage(connection, std::make_shared<RunningXor>(), std::make_shared<ShortWriter>(),
                               nullptr, nullptr, nullptr, [done](bool ok, int count) {
                                   done.Set({ok, count});
                               });
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(done.Get(), std::make_pair(true, 10));
    auto sent = connection->Outbound();
    RunningXor cipher;
    cipher.Decrypt(std::span<std::uint8_t>(sent));
    // Length 6, id 42 and five zeros. A stale buffer would show 0xAA in the last five places, and
    // sending more than the message would make the vector longer.
    EXPECT_EQ(sent, (std::vector<std::uint8_t>{0, 0, 0, 6, 42, 0, 0, 0, 0, 0}));

    auto failing = std::make_shared<ScriptedConnection>();
    // Makes the send fail at its start. The callback still has to run, with false and a count of
    // 0, or the caller would wait in vain.
    failing->failBegin = true;
    Outcome<std::pair<bool, int>> failed;
    PeerIO::EnqueueSendMessage(failing, nullptr, std::make_shared<HaveMessage>(1), nullptr, nullptr, nullptr,
                               [failed](bool ok, int count) {
                                   failed.Set({ok, count});
                               });
    ASSERT_TRUE(failed.Wait());
    EXPECT_EQ(failed.Get(), std::make_pair(false, 0));
}

TEST(PeerIOTest, MessagesCrossARealConnectionInOrder) {
    using namespace Kelvane::Client::Connections;
    // Port 0 lets the system pick a free one, which is why the dialling end is built from
    // EndPoint() after Start(). The handler is subscribed before Start() so that no accepted
    // connection goes unseen.
    auto listener = std::make_shared<SocketListener>(
        Kelvane::Platform::IPEndPoint(Kelvane::Platform::IPAddress::Parse("127.0.0.71"), 0));
    Outcome<std::shared_ptr<IConnection>> accepted;
    listener->ConnectionReceived.Subscribe(
        [accepted](const ConnectionReceivedEventArgs& e) { accepted.Set(e.Connection()); });
    listener->Start();
    auto outgoing =
        ConnectionRegistry::Create(Kelvane::Platform::Uri::Parse("tcp://" + listener->EndPoint().ToString()));
    Outcome<bool> connected;
    NetworkIO::EnqueueConnect(outgoing, [connected](bool ok, int) { connected.Set(ok); });
    ASSERT_TRUE(connected.Wait());
    ASSERT_TRUE(connected.Get());
    ASSERT_TRUE(accepted.Wait());
    auto incoming = accepted.Get();

    // Sends one after another from the completions, as the peer's queue does;
    // both ways, since each end of the pair is made differently.
    constexpr int Count = 200;
    // Indexes 0, 3, up to 198 become full blocks, 67 of them, and the other 133 are Have messages.
    // Both kinds carry i, so a lost or swapped message shows up in the comparison.
    std::vector<std::shared_ptr<PeerMessage>> messages;
    for (int i = 0; i < Count; ++i)
        messages.push_back(i % 3 == 0 ? std::static_pointer_cast<PeerMessage>(Piece(i, 0, 16384))
                                      : std::make_shared<HaveMessage>(i));
    for (bool fromAccepted : {false, true}) {
        SCOPED_TRACE(fromAccepted ? "accepted end sends" : "dialling end sends");
        auto sender = fromAccepted ? incoming : outgoing;
        auto receiver = fromAccepted ? outgoing : incoming;
        auto encryptor = std::make_shared<RunningXor>();
        Outcome<bool> allSent;
        // Each completion starts the next send, so sends do not overlap and the encryptor takes
        // the messages in order. allSent is captured by value: once it is set, the waiting test
        // may go on and destroy sendFrom, which the callbacks hold by reference.
        std::function<void(int)> sendFrom = [&, allSent](int i) {
            PeerIO::EnqueueSendMessage(sender, encryptor, messages[static_cast<std::size_t>(i)], nullptr,
                                       nullptr, nullptr, [&sendFrom, allSent, i](bool ok, int) {
                                           // The last callback touches nothing of the test's stack.
                                           if (!ok || i + 1 == Count)
                                               return allSent.Set(ok);
                                           sendFrom(i + 1);
                                       });
        };
        sendFrom(0);
        auto decryptor = std::make_shared<RunningXor>();
        // Receiving runs alongside the sending. The blocks alone come to 67 * 16384 = 1097728
        // bytes per pass, so the transfer must not depend on the socket buffers holding it.
        for (int i = 0; i < Count; ++i) {
            auto [ok, message] = ReceiveOne(receiver, decryptor);
            ASSERT_TRUE(ok) << i;
            ASSERT_TRUE(message->Equals(*messages[static_cast<std::size_t>(i)])) << message->ToString();
            if (auto piece = std::dynamic_pointer_cast<PieceMessage>(message)) {
                auto sent = std::static_pointer_cast<PieceMessage>(messages[static_cast<std::size_t>(i)]);
                ASSERT_EQ(0, std::memcmp(piece->Data.Data(), sent->Data.Data(), 16384));
            }
        }
        // The last message can arrive before its send callback has run. Waiting here keeps
        // sendFrom and its captured locals in place until then.
        ASSERT_TRUE(allSent.Wait());
        EXPECT_TRUE(allSent.Get());
    }
    outgoing->Dispose();
    incoming->Dispose();
    listener->Stop();
}
