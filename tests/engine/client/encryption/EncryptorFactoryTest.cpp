/*
 * Runs the factory's encryption check over in-memory channels, for outgoing and incoming
 * connections. A test fills in a Check, begins the step, writes to or closes the channels, and
 * runs the loop; nothing advances until the loop runs, so the outcome is read after that. It then
 * compares the chosen method, the installed ciphers, the handshake bytes handed over and what is
 * left for the stream behind them. Tests with several rows build new channels for each row,
 * because a closed or half-read channel would carry over into the next one.
 */
#include "MemoryPipe.hpp"

#include "engine/client/encryption/EncryptorFactory.hpp"
#include "engine/client/encryption/MseInitiator.hpp"
#include "engine/client/encryption/PlainTextEncryption.hpp"
#include "engine/client/encryption/RC4.hpp"
#include "engine/client/encryption/ReplayConnection.hpp"
#include "engine/client/encryption/ReplayDecryption.hpp"
#include "engine/common/Exceptions.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

using namespace Kelvane::Client::Encryption;
using namespace HandshakeTesting;
using Kelvane::Common::EncryptionException;
using Kelvane::Common::InfoHash;

namespace {

constexpr EncryptionTypes All = EncryptionTypes::All;
constexpr EncryptionTypes Plain = EncryptionTypes::PlainText;
constexpr EncryptionTypes Full = EncryptionTypes::RC4Full;
constexpr EncryptionTypes Header = EncryptionTypes::RC4Header;

InfoHash MakeHash(std::uint8_t seed) {
    std::array<std::uint8_t, 20> bytes{};
    bytes.fill(seed);
    return InfoHash(bytes);
}

const InfoHash Wanted = MakeHash(1);

std::vector<std::uint8_t> PlainHandshake() {
    const std::string protocol = "BitTorrent protocol";
    // The length byte 19, the 19 characters of the protocol name and 48 filler bytes make the 68
    // bytes of a handshake. The filler stands where the reserved bytes, info hash and peer id go,
    // which the plain path under test does not compare with anything.
    std::vector<std::uint8_t> bytes{19};
    bytes.insert(bytes.end(), protocol.begin(), protocol.end());
    bytes.resize(68, 0x42);
    return bytes;
}

std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t n = 0; n < length; ++n)
        bytes[n] = static_cast<std::uint8_t>(seed + n * 11);
    return bytes;
}

// Turns the end of a step into text, with "" for success, so that a table row can name the failure
// it expects. Tests call EndCheckEncryption again after this, so ending a finished step twice has
// to give the same bytes.
std::string Failure(const std::shared_ptr<AsyncResult>& result) {
    try {
        EncryptorFactory::EndCheckEncryption(result);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Reads what a connection holds through the framing's path: receive, then decrypt.
std::vector<std::uint8_t> ReadThrough(Loop& loop, Kelvane::Client::Connections::IConnection& connection,
                                      IEncryption& decryptor, std::size_t count) {
    std::vector<std::uint8_t> out;
    while (out.size() < count) {
        // A receive may bring fewer bytes than asked for, so each round asks for the remainder.
        // The channel keeps a span of this buffer until the receive completes, so the buffer has
        // to outlive the loop run below.
        std::vector<std::uint8_t> buffer(count - out.size());
        int got = -1;
        auto result = connection.BeginReceive(buffer, nullptr, {});
        loop.Run();
        got = connection.EndReceive(result);
        EXPECT_GT(got, 0);
        // A receive of zero bytes means the stream has ended; without leaving here the loop would
        // ask again forever. The caller then compares a short result and fails.
        if (got <= 0)
            break;
        // Cut to the bytes that arrived before decrypting: running a stream cipher over the unused
        // tail would advance its key stream and garble the next piece.
        buffer.resize(static_cast<std::size_t>(got));
        decryptor.Decrypt(buffer);
        out.insert(out.end(), buffer.begin(), buffer.end());
    }
    return out;
}

// Channels are named by who reads them: the side under test reads toUs and writes toPeer. A test
// that plays the peer with a connection of its own passes the two the other way round.
class EncryptorFactoryTest : public ::testing::Test {
protected:
    Loop loop;
    std::shared_ptr<Channel> toUs = std::make_shared<Channel>(loop);
    std::shared_ptr<Channel> toPeer = std::make_shared<Channel>(loop);

    // The connection keeps the channels that are current at this moment, so a test that replaces
    // toUs and toPeer has to do so before calling this.
    std::shared_ptr<MemoryConnection> Connection(bool incoming) {
        return std::make_shared<MemoryConnection>(loop, toUs, toPeer, 1000, incoming);
    }
    EncryptorFactory::Check Incoming(EncryptionTypes allowed) {
        EncryptorFactory::Check check;
        check.Connection = Connection(true);
        check.AllowedEncryption = allowed;
        check.BytesToReceive = EncryptorFactory::HandshakeLength;
        // The wanted hash comes second, so an encrypted peer is matched only if the search goes on
        // past the first torrent.
        check.InfoHashes = {MakeHash(7), Wanted};
        return check;
    }
};

} // namespace

TEST_F(EncryptorFactoryTest, OutgoingStaysPlainOrStartsTheInitiator) {
    struct Case {
        EncryptionTypes allowed;
        bool prefer;
        bool encrypts;
    } cases[] = {
        {All, false, false},          {All, true, true},
        {Full | Header, false, true}, // a peer that needs encryption (tried again without plain text)
        {Plain, true, false},         {Header, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "allowed " << static_cast<int>(c.allowed) << " prefer " << c.prefer);
        toUs = std::make_shared<Channel>(loop);
        toPeer = std::make_shared<Channel>(loop);
        EncryptorFactory::Check check;
        check.Connection = Connection(false);
        check.AllowedEncryption = c.allowed;
        check.PreferEncryption = c.prefer;
        check.InfoHash = Wanted;
        int callbacks = 0;
        auto result = EncryptorFactory::BeginCheckEncryption(check, [&](auto&) { ++callbacks; }, {});
        loop.Run();
        if (c.encrypts) {
            // The initiator has sent its key and waits for the peer's, which nobody writes, so the
            // step is still open once the loop is empty.
            EXPECT_FALSE(result->IsCompleted());
            // The public key takes 96 bytes and may be followed by a random pad, hence a lower
            // bound and not an exact size.
            EXPECT_GE(toPeer->Available(), 96u) << "no public key sent";
            // Disposing closes both channels, which completes the waiting receive with nothing.
            // The step then fails and reports back, so the callback count below is 1 on both
            // branches.
            check.Connection->Dispose();
            loop.Run();
            EXPECT_NE(Failure(result), "");
        } else {
            EXPECT_EQ(Failure(result), "");
            EXPECT_EQ(toPeer->Writes(), 0u) << "a plain connection sends nothing here";
            EXPECT_NE(std::dynamic_pointer_cast<PlainTextEncryption>(result->Encryptor), nullptr);
            EXPECT_EQ(result->SelectedEncryption, Plain);
        }
        EXPECT_EQ(callbacks, 1);
    }
}

TEST_F(EncryptorFactoryTest, IncomingPlainHandshakeEndsTheStepWithIt) {
    auto result = EncryptorFactory::BeginCheckEncryption(Incoming(All), nullptr, {});
    auto bytes = PlainHandshake();
    // Twenty bytes that directly follow the handshake. They have to stay in the channel, since a
    // plain connection has no place to put back what was read too far.
    const auto bitfield = Pattern(20, 5);
    bytes.insert(bytes.end(), bitfield.begin(), bitfield.end());
    toUs->Write(bytes);
    loop.Run();
    ASSERT_EQ(Failure(result), "");
    EXPECT_EQ(EncryptorFactory::EndCheckEncryption(result), PlainHandshake());
    EXPECT_EQ(result->SelectedEncryption, Plain);
    EXPECT_NE(std::dynamic_pointer_cast<PlainTextEncryption>(result->Decryptor), nullptr);
    EXPECT_EQ(toUs->TakeAll(), bitfield) << "read past the handshake";
}

TEST_F(EncryptorFactoryTest, IncomingFailures) {
    // The lengths pick the stage that fails. 40 bytes are short of the 68 of a first read. 200
    // bytes satisfy that read, but with only plain text allowed nothing else is tried. 700 bytes
    // exceed the 96 of a key, the 512 of the largest pad and the 20 of the hash searched for, 628
    // together, so the search gives up before the data runs out.
    struct Case {
        const char* name;
        EncryptionTypes allowed;
        std::vector<std::uint8_t> sent;
        const char* failure;
    } cases[] = {
        {"closed early", All, Pattern(40, 1), "Couldn't receive the handshake"},
        {"encrypted, but only plain allowed", Plain, Pattern(200, 1),
         "Invalid handshake received and no decryption works"},
        {"not a handshake of any kind", All, Pattern(700, 1), "Could not resyncronise the stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        toUs = std::make_shared<Channel>(loop);
        toPeer = std::make_shared<Channel>(loop);
        auto result = EncryptorFactory::BeginCheckEncryption(Incoming(c.allowed), nullptr, {});
        toUs->Write(c.sent);
        // Closing keeps the bytes already written readable, so the step still sees the whole of
        // c.sent before the end of the stream.
        toUs->Close();
        loop.Run();
        EXPECT_EQ(Failure(result), c.failure);
    }
}

// Both sides through the factory, as two engines would run them.
TEST_F(EncryptorFactoryTest, OutgoingMeetsIncoming) {
    EncryptorFactory::Check outgoing;
    // The channels are crossed here, so that what this side sends is what the incoming side reads.
    outgoing.Connection = std::make_shared<MemoryConnection>(loop, toPeer, toUs, 1000, false);
    outgoing.AllowedEncryption = All;
    outgoing.PreferEncryption = true;
    outgoing.InfoHash = Wanted;
    auto out = EncryptorFactory::BeginCheckEncryption(outgoing, nullptr, {});
    // The initiator offers both RC4 methods and the responder allows just the header one, which
    // leaves a single possible choice. The empty result below follows from the initiator being
    // given no payload.
    auto in = EncryptorFactory::BeginCheckEncryption(Incoming(Header | Plain), nullptr, {});
    loop.Run();
    ASSERT_EQ(Failure(out), "");
    ASSERT_EQ(Failure(in), "");
    EXPECT_TRUE(EncryptorFactory::EndCheckEncryption(in).empty());
    EXPECT_EQ(out->SelectedEncryption, Header) << "the responder chose a method it does not allow";
    EXPECT_EQ(in->SelectedEncryption, Header);

    // Nothing keeps a finished step alive once its caller lets go.
    std::weak_ptr<EncryptorAsyncResult> finished = out;
    // The loop has run dry, so no queued completion holds the result. A reference that leads back
    // to it, say from a callback kept inside the handshake, would keep it from expiring.
    out.reset();
    EXPECT_TRUE(finished.expired());
}

// What an incoming peer sends inside its initial payload beyond its 68-byte
// handshake, and what it sends after the payload, reaches the framing in order.
TEST_F(EncryptorFactoryTest, PayloadBeyondTheHandshakeIsPutBackInFrontOfTheStream) {
    struct Case {
        EncryptionTypes method;
        std::size_t payloadLength;
        // A payload of at least 68 bytes gives up its first 68 as the handshake and the rest goes
        // back into the stream: 100 bytes split into 68 and 32. A shorter one holds no full
        // handshake, so all 30 bytes go back and nothing is kept.
        std::size_t kept; // InitialData
    } cases[] = {
        {Full, 68, 68}, {Full, 100, 68}, {Full, 30, 0}, {Header, 100, 68}, {Header, 30, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "method " << static_cast<int>(c.method) << " payload " << c.payloadLength);
        toUs = std::make_shared<Channel>(loop);
        toPeer = std::make_shared<Channel>(loop);
        auto payload = PlainHandshake();
        payload.resize(c.payloadLength, 0x77);
        // Bytes past the handshake carry their own index, so a lost, repeated or swapped byte
        // shows up in the comparison.
        for (std::size_t n = 68; n < payload.size(); ++n)
            payload[n] = static_cast<std::uint8_t>(n);
        auto initiator = std::make_shared<MseInitiator>(Wanted, c.method, payload);
        auto peerConnection = std::make_shared<MemoryConnection>(loop, toPeer, toUs, 1000, false);
        auto handshake = initiator->BeginHandshake(peerConnection, nullptr, {});
        auto result = EncryptorFactory::BeginCheckEncryption(Incoming(All), nullptr, {});
        loop.Run();
        ASSERT_EQ(Failure(result), "");
        initiator->EndHandshake(handshake);

        // The peer goes on with its stream.
        const auto later = Pattern(50, 9);
        auto wire = later;
        // This has to be the cipher that came out of the handshake: its key stream continues
        // behind the payload, and a new one with the same key would start at the wrong position.
        initiator->Encryptor()->Encrypt(wire);
        toUs->Write(wire);

        const auto initialData = EncryptorFactory::EndCheckEncryption(result);
        EXPECT_EQ(initialData, std::vector<std::uint8_t>(payload.begin(), payload.begin() + c.kept));
        std::vector<std::uint8_t> expected(payload.begin() + static_cast<std::ptrdiff_t>(c.kept),
                                           payload.end());
        expected.insert(expected.end(), later.begin(), later.end());
        // With a payload of exactly 68 bytes nothing is left over, so the connection is expected
        // to stay unwrapped.
        if (c.kept == payload.size()) {
            EXPECT_EQ(std::dynamic_pointer_cast<ReplayConnection>(result->Connection), nullptr);
        } else {
            EXPECT_NE(std::dynamic_pointer_cast<ReplayConnection>(result->Connection), nullptr);
            EXPECT_NE(std::dynamic_pointer_cast<ReplayDecryption>(result->Decryptor), nullptr);
        }
        // For the 100-byte payload this reads 32 bytes put back and then 50 from the channel. The
        // two parts reach the reader by different ways, yet one connection and one decryptor have
        // to yield them as a single plain stream.
        EXPECT_EQ(ReadThrough(loop, *result->Connection, *result->Decryptor, expected.size()), expected);
    }
}

TEST_F(EncryptorFactoryTest, AStalledPeerLosesItsConnection) {
    auto check = Incoming(All);
    check.Timeout = std::chrono::milliseconds(20);
    auto connection = std::static_pointer_cast<MemoryConnection>(check.Connection);
    auto result = EncryptorFactory::BeginCheckEncryption(check, nullptr, {});
    toUs->Write(Pattern(10, 1)); // then nothing
    // Run would return as soon as the queue is empty, before the 20 ms are over. RunUntil sleeps
    // until the timeout posts work, and gives up after its own limit.
    ASSERT_TRUE(loop.RunUntil([&] { return result->IsCompleted(); }));
    EXPECT_TRUE(connection->Disposed());
    EXPECT_EQ(Failure(result), "Couldn't receive the handshake");
}

TEST_F(EncryptorFactoryTest, RejectsMisuse) {
    // A default Check has no connection, which is refused at once by an exception from the Begin
    // call and not through a result.
    EncryptorFactory::Check check;
    EXPECT_THROW(EncryptorFactory::BeginCheckEncryption(check, nullptr, {}),
                 Kelvane::Platform::ArgumentNullException);
    check = Incoming(All);
    check.BytesToReceive = 97;
    EXPECT_THROW(EncryptorFactory::BeginCheckEncryption(check, nullptr, {}),
                 Kelvane::Platform::ArgumentOutOfRangeException);
    EXPECT_THROW(EncryptorFactory::EndCheckEncryption(nullptr), Kelvane::Platform::ArgumentNullException);
    // A bare AsyncResult did not come from BeginCheckEncryption, and ending it is refused as a
    // wrong argument, distinct from passing null.
    EXPECT_THROW(EncryptorFactory::EndCheckEncryption(std::make_shared<AsyncResult>(nullptr, std::any{})),
                 Kelvane::Platform::ArgumentException);
}
