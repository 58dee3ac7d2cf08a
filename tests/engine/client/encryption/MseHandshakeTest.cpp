/*
 * Tests both sides of the encrypted handshake, first against each other and then against a peer
 * that the test plays by hand. A side is started on a pair of in-memory channels, the loop runs
 * until it waits or finishes, and Outcome turns the result into text. The hand-played peers do
 * their own key exchange, hashing and RC4, so a mistake shared by the two real sides would still
 * show. Their steps follow the protocol's order, because a key has to be taken from the channel
 * before anything that depends on the shared secret can be written.
 */
#include "MemoryPipe.hpp"

#include "engine/client/encryption/MseInitiator.hpp"
#include "engine/client/encryption/MseResponder.hpp"
#include "engine/client/encryption/RC4.hpp"
#include "engine/client/encryption/RC4HeaderEncryption.hpp"
#include "engine/common/Exceptions.hpp"
#include "platform/HashAlgorithmFactory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

using namespace Kelvane::Client::Encryption;
using namespace HandshakeTesting;
using Kelvane::Common::EncryptionException;
using Kelvane::Common::InfoHash;
using Kelvane::Common::MessageException;

namespace {

constexpr EncryptionTypes All = EncryptionTypes::All;
constexpr EncryptionTypes Full = EncryptionTypes::RC4Full;
constexpr EncryptionTypes Header = EncryptionTypes::RC4Header;
constexpr EncryptionTypes HeaderOrPlain = EncryptionTypes::RC4Header | EncryptionTypes::PlainText;

std::span<const std::uint8_t> Text(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Hashes the parts as one run of bytes in the order given, so label, secret and info hash have to
// be passed in the order the protocol joins them.
std::array<std::uint8_t, 20> Sha1(std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::vector<std::uint8_t> input;
    for (auto part : parts)
        input.insert(input.end(), part.begin(), part.end());
    std::array<std::uint8_t, 20> digest{};
    Kelvane::Platform::HashAlgorithmFactory::CreateSHA1()->ComputeHash(input, digest);
    return digest;
}

InfoHash MakeHash(std::uint8_t seed) {
    std::array<std::uint8_t, 20> bytes{};
    // The bytes differ along the hash, so a shifted or reversed hash is noticed; two seeds give
    // hashes that differ in every position.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        bytes[n] = static_cast<std::uint8_t>(seed + 31 * n);
    return InfoHash(bytes);
}

const InfoHash Wanted = MakeHash(1);
const InfoHash Other = MakeHash(2);

// A plain BitTorrent handshake, as a peer puts it into its initial payload.
std::vector<std::uint8_t> BitTorrentHandshake() {
    std::vector<std::uint8_t> bytes{19};
    const auto protocol = Text("BitTorrent protocol");
    bytes.insert(bytes.end(), protocol.begin(), protocol.end());
    // The handshake grows by target size: 20 bytes after the name, 28 with 8 reserved zeros, 48
    // with the info hash and 68 with a peer id of 'p'.
    bytes.resize(28, 0);
    bytes.insert(bytes.end(), Wanted.Bytes().begin(), Wanted.Bytes().end());
    bytes.resize(68, 'p');
    return bytes;
}

std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t n = 0; n < length; ++n)
        bytes[n] = static_cast<std::uint8_t>(seed + n * 13);
    return bytes;
}

// "" for success, else the failure's kind and text.
std::string Outcome(MseHandshake& handshake, const std::shared_ptr<AsyncResult>& result) {
    // Tested first so that EndHandshake is not entered on an open handshake: the loop that would
    // finish it runs on this same thread.
    if (!result->IsCompleted())
        return "still running";
    try {
        handshake.EndHandshake(result);
        return "";
    } catch (const EncryptionException& e) {
        return std::string("EncryptionException: ") + e.what();
    } catch (const MessageException& e) {
        return std::string("MessageException: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// Checks that two pairs of ciphers speak to each other in both directions.
void ExpectStreamsAgree(MseHandshake& a, MseHandshake& b, bool enciphered) {
    // The pairs run crosswise, one side's encryptor with the other's decryptor. Their key streams
    // have to stand at the same position, so this also fails if the two sides disagree on how many
    // bytes the handshake enciphered.
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        const auto plain = Pattern(300, 7);
        auto wire = plain;
        from->Encryptor()->Encrypt(wire);
        // With header-only encryption the installed ciphers leave the data unchanged, so the wire
        // bytes equal the plain ones.
        EXPECT_EQ(wire != plain, enciphered);
        to->Decryptor()->Decrypt(wire);
        EXPECT_EQ(wire, plain);
    }
}

// The Diffie-Hellman half of a peer that the test plays by hand.
struct ScriptedKeys {
    std::array<std::uint8_t, 20> x{};
    DhKey y{};
    DhKey s{};

    ScriptedKeys() {
        // A fixed private value instead of a random one keeps the hand-played side the same from
        // run to run.
        for (std::size_t n = 0; n < x.size(); ++n)
            x[n] = static_cast<std::uint8_t>(0xA5 ^ (n * 29));
        y = ModPowCalculator::PublicKey(x);
    }
    // Has to run before Cipher, which hashes s; until then s is all zeros and the keys would not
    // match the other side's.
    void Agree(std::span<const std::uint8_t> remoteY) { s = ModPowCalculator::Calculate(remoteY, x); }
    // Derives the RC4 key as the hash of label, shared secret and info hash. The initiator sends
    // under "keyA" and the responder under "keyB". Each call returns a cipher at the start of its
    // stream, so a test has to keep one object per direction for the whole exchange.
    RC4 Cipher(std::string_view key, const InfoHash& skey) const {
        return RC4(Sha1({Text(key), s, skey.Bytes()}));
    }
};

class MseHandshakeTest : public ::testing::Test {
protected:
    Loop loop;
    std::shared_ptr<Channel> toInitiator = std::make_shared<Channel>(loop);
    std::shared_ptr<Channel> toResponder = std::make_shared<Channel>(loop);

    // A failed side closes the pipe, as the engine closes a failed connection.
    AsyncResult::Callback CloseOnFailure() {
        // The callback holds its own pointers to the channels current at this moment, so a later
        // row that replaces the members is not affected by it.
        return [a = toInitiator, b = toResponder](const std::shared_ptr<AsyncResult>& result) {
            if (result->StoredException()) {
                a->Close();
                b->Close();
            }
        };
    }
    std::shared_ptr<AsyncResult> StartInitiator(MseHandshake& handshake) {
        // The initiator reads toInitiator and writes toResponder; StartResponder passes the same
        // two in the opposite order. Tables that replace the channels do so before starting a
        // side.
        return handshake.BeginHandshake(std::make_shared<PipeEnd>(loop, toInitiator, toResponder),
                                        CloseOnFailure(), {});
    }
    std::shared_ptr<AsyncResult> StartResponder(MseHandshake& handshake) {
        return handshake.BeginHandshake(std::make_shared<PipeEnd>(loop, toResponder, toInitiator),
                                        CloseOnFailure(), {});
    }
};

} // namespace

// Our two sides against each other.
TEST_F(MseHandshakeTest, InitiatorAndResponderAgree) {
    // With full RC4 allowed on both sides it wins over header-only; the header method is chosen
    // when either side leaves full out.
    struct Case {
        const char* name;
        EncryptionTypes initiatorAllowed;
        EncryptionTypes responderAllowed;
        std::vector<std::uint8_t> payload;
        EncryptionTypes selected; // None: both fail
        const char* responderFailure;
    } cases[] = {
        {"full", All, All, {}, Full, ""},
        {"full with payload", All, All, BitTorrentHandshake(), Full, ""},
        {"header-only with payload", Header, All, BitTorrentHandshake(), Header, ""},
        {"responder allows header-only", All, HeaderOrPlain, {}, Header, ""},
        {"nothing in common",
         Full,
         HeaderOrPlain,
         {},
         EncryptionTypes::None,
         "EncryptionException: No valid encryption method detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        toInitiator = std::make_shared<Channel>(loop);
        toResponder = std::make_shared<Channel>(loop);
        auto initiator = std::make_shared<MseInitiator>(Wanted, c.initiatorAllowed, c.payload);
        // The wanted torrent is second in the list, so the responder has to go on past a hash that
        // does not match.
        auto responder = std::make_shared<MseResponder>(std::vector{Other, Wanted}, c.responderAllowed);
        auto ri = StartInitiator(*initiator);
        auto rr = StartResponder(*responder);
        loop.Run();

        // The responder fails first and its callback closes the channels. The initiator, still
        // searching for the start of the answer, then runs out of bytes, which is why the two
        // report different errors. Without the close it would be left running.
        if (c.selected == EncryptionTypes::None) {
            EXPECT_EQ(Outcome(*responder, rr), c.responderFailure);
            EXPECT_EQ(Outcome(*initiator, ri), "MessageException: Could not fill sync. bytes");
            EXPECT_EQ(initiator->Encryptor(), nullptr);
            continue;
        }
        ASSERT_EQ(Outcome(*initiator, ri), "");
        ASSERT_EQ(Outcome(*responder, rr), "");
        EXPECT_EQ(initiator->SelectedEncryption(), c.selected);
        EXPECT_EQ(responder->SelectedEncryption(), c.selected);
        EXPECT_EQ(responder->SelectedInfoHash(), Wanted);
        EXPECT_EQ(responder->InitialData(), c.payload);
        EXPECT_TRUE(initiator->InitialData().empty());
        if (c.selected == Full) {
            EXPECT_NE(std::dynamic_pointer_cast<RC4>(initiator->Encryptor()), nullptr);
            ExpectStreamsAgree(*initiator, *responder, true);
        } else {
            EXPECT_NE(std::dynamic_pointer_cast<RC4HeaderEncryption>(initiator->Decryptor()), nullptr);
            EXPECT_NE(std::dynamic_pointer_cast<RC4HeaderEncryption>(responder->Encryptor()), nullptr);
            ExpectStreamsAgree(*initiator, *responder, false);
        }
        // Nothing may be left over: an unread pad byte would be taken for the start of the stream
        // that follows.
        EXPECT_EQ(toInitiator->Available() + toResponder->Available(), 0u);
    }
}

// The engine's path: over a connection that moves a few bytes per call, with
// the first 68 bytes read before the responder began (to tell a plain
// handshake from an encrypted one).
TEST_F(MseHandshakeTest, RunsOverAConnectionWithBytesReadBeforehand) {
    // Seven bytes per call is far less than any handshake message here, so both the sending and
    // the receiving side have to carry on after partial transfers.
    auto initiatorConnection = std::make_shared<MemoryConnection>(loop, toInitiator, toResponder, 7);
    auto responderConnection = std::make_shared<MemoryConnection>(loop, toResponder, toInitiator, 7);
    auto initiator = std::make_shared<MseInitiator>(Wanted, All);
    auto responder = std::make_shared<MseResponder>(std::vector{Wanted}, All);
    int callbacks = 0;
    auto ri = initiator->BeginHandshake(initiatorConnection, [&](auto&) { ++callbacks; }, {});
    loop.Run();
    ASSERT_GE(toResponder->Available(), 68u);
    // Taken from the channel before the responder exists, so it can learn these bytes only from
    // the argument. They are the first 68 of the 96-byte key, and the responder has to read just
    // the missing 28 from the connection.
    const auto firstBytes = toResponder->Take(68);
    auto rr = responder->BeginHandshake(
        responderConnection, firstBytes, [&](auto&) { ++callbacks; }, 42);
    loop.Run();

    ASSERT_EQ(Outcome(*initiator, ri), "");
    ASSERT_EQ(Outcome(*responder, rr), "");
    EXPECT_EQ(callbacks, 2);
    EXPECT_EQ(std::any_cast<int>(rr->AsyncState()), 42);
    // The key alone takes 14 sends at 7 bytes each, so a count of 1 would mean that the limit was
    // not applied.
    EXPECT_GT(initiatorConnection->Sends(), 1u) << "sends were not split";
    ExpectStreamsAgree(*initiator, *responder, true);
}

// A hand-played initiator writes every field itself (an independent reading
// of the wire format) and lets the test break one field at a time.
TEST_F(MseHandshakeTest, ResponderChecksWhatTheInitiatorSends) {
    // The defaults describe a valid request, and a row changes just the fields it is about. Both
    // methods are then on offer, 0x02 for full and 0x01 for header-only, and the responder is
    // expected to select 0x02.
    struct Case {
        const char* name;
        EncryptionTypes responderAllowed = All;
        std::size_t padA = 0;
        std::size_t padC = 0;
        std::uint8_t provide = 0x03;
        bool badVc = false;
        bool degenerateY = false;
        InfoHash skey = Wanted;
        std::uint8_t selected = 0x02; // crypto_select expected on success
        const char* failure = "";
    } cases[] = {
        {.name = "largest pads", .padA = 512, .padC = 512},
        {.name = "header-only when only that is allowed",
         .responderAllowed = HeaderOrPlain,
         .selected = 0x01},
        {.name = "header-only when only that is offered", .provide = 0x01, .selected = 0x01},
        {.name = "req1 behind a pad that is too long",
         .padA = 513,
         .failure = "EncryptionException: Could not resyncronise the stream"},
        {.name = "PadC too long", .padC = 513, .failure = "EncryptionException: Invalid padding length"},
        {.name = "PadC length at the field's maximum",
         .padC = 0xFFFF,
         .failure = "EncryptionException: Invalid padding length"},
        {.name = "bad VC",
         .badVc = true,
         .failure = "EncryptionException: Verification constant was invalid"},
        {.name = "unknown torrent",
         .skey = MakeHash(9),
         .failure = "EncryptionException: No valid SKey found"},
        {.name = "offer not allowed",
         .responderAllowed = Full,
         .provide = 0x01,
         .failure = "EncryptionException: No valid encryption method detected"},
        {.name = "degenerate public key",
         .degenerateY = true,
         .failure = "EncryptionException: Invalid public key received"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        toInitiator = std::make_shared<Channel>(loop);
        toResponder = std::make_shared<Channel>(loop);
        auto responder = std::make_shared<MseResponder>(std::vector{Other, Wanted}, c.responderAllowed);
        auto result = StartResponder(*responder);
        // The responder sends its key without waiting for the initiator's, so after this run the
        // test can take the key and compute the secret.
        loop.Run();

        ScriptedKeys keys;
        // Exactly the key is taken here, so whatever remains in the channel is the pad.
        keys.Agree(toInitiator->Take(DhKeyLength));
        EXPECT_LE(toInitiator->TakeAll().size(), 511u) << "PadB";

        const auto payload = BitTorrentHandshake();
        const auto afterPayload = Pattern(100, 3); // the stream, sent before any answer
        std::vector<std::uint8_t> wire;
        // Writes the number 1 as a full-length key: 95 zero bytes and a final 1.
        if (c.degenerateY)
            wire.assign(DhKeyLength - 1, 0), wire.push_back(1);
        else
            wire.assign(keys.y.begin(), keys.y.end());
        wire.resize(wire.size() + c.padA, 0xAA);
        // The pad before it has no length field, so the responder finds its end by searching for
        // this hash, which it can compute from the shared secret.
        const auto req1 = Sha1({Text("req1"), keys.s});
        const auto req2 = Sha1({Text("req2"), c.skey.Bytes()});
        // The torrent is named by req2 xor req3. The responder knows the secret and so req3; it
        // can undo the xor and compare the result with the req2 of each torrent it has.
        const auto req3 = Sha1({Text("req3"), keys.s});
        wire.insert(wire.end(), req1.begin(), req1.end());
        for (std::size_t n = 0; n < 20; ++n)
            wire.push_back(static_cast<std::uint8_t>(req2[n] ^ req3[n]));
        // The verification constant is eight zero bytes, so deciphering to anything else, here
        // ones, has to be refused.
        std::vector<std::uint8_t> secret(8, c.badVc ? 1 : 0);
        secret.insert(secret.end(), {0, 0, 0, c.provide});
        secret.push_back(static_cast<std::uint8_t>(c.padC >> 8));
        secret.push_back(static_cast<std::uint8_t>(c.padC));
        // The length field is written as given, but a pad above 512 is left out: the responder has
        // to reject the length itself and not wait for the bytes it announces.
        secret.resize(secret.size() + (c.padC <= 512 ? c.padC : 0), 0);
        secret.push_back(0);
        // The payload length is a two-byte big-endian field; 68 fits the low byte, so the high
        // byte pushed before it is 0.
        secret.push_back(static_cast<std::uint8_t>(payload.size()));
        secret.insert(secret.end(), payload.begin(), payload.end());
        secret.insert(secret.end(), afterPayload.begin(), afterPayload.end());
        RC4 encryptor = keys.Cipher("keyA", c.skey);
        // Request, payload and the stream behind it are enciphered in one pass, so the key stream
        // runs on without a break, as it would from a real peer.
        encryptor.Encrypt(secret);
        wire.insert(wire.end(), secret.begin(), secret.end());
        toResponder->Write(wire);
        loop.Run();

        const std::size_t consumed = wire.size() - toResponder->Available();
        const auto outcome = Outcome(*responder, result);
        EXPECT_EQ(outcome, c.failure);
        // Beyond the largest pad the search has to stop by itself. Reading on would let a peer
        // feed it bytes without end.
        if (c.padA > 512) {
            EXPECT_LE(consumed, MseResponder::SyncStopPoint) << "read past the largest pad";
        }
        // A row that expects failure has no answer to examine, and one that failed unexpectedly
        // has no ciphers to use, so both stop here. The ciphers have to be set exactly when the
        // handshake succeeds.
        if (*c.failure != '\0' || outcome != c.failure) {
            EXPECT_EQ(responder->Encryptor() == nullptr, *c.failure != '\0');
            continue;
        }
        // The 100 stream bytes were already waiting, so this shows that the responder reads just
        // what the length fields call for.
        EXPECT_EQ(consumed, wire.size() - afterPayload.size()) << "read into the stream";

        // The answer: VC, crypto_select, len(PadD), PadD under keyB.
        auto answer = toInitiator->TakeAll();
        RC4 decryptor = keys.Cipher("keyB", Wanted);
        decryptor.Decrypt(answer);
        // Eight bytes of verification constant, four of selection and two of pad length are the
        // least an answer can have; the indexing below relies on it.
        ASSERT_GE(answer.size(), 14u);
        EXPECT_EQ(std::vector<std::uint8_t>(answer.begin(), answer.begin() + 8),
                  std::vector<std::uint8_t>(8, 0));
        EXPECT_EQ(std::vector<std::uint8_t>(answer.begin() + 8, answer.begin() + 12),
                  (std::vector<std::uint8_t>{0, 0, 0, c.selected}));
        const std::size_t padD = answer[12] << 8 | answer[13];
        EXPECT_LE(padD, 511u);
        EXPECT_EQ(answer.size(), 14 + padD);

        // The payload is the handshake alone; the bytes behind it wait in the
        // stream and decrypt there with the installed decryptor.
        EXPECT_EQ(responder->InitialData(), payload);
        auto rest = toResponder->TakeAll();
        responder->Decryptor()->Decrypt(rest);
        // Compared for full encryption alone. The test enciphered the following bytes in every
        // row, whereas under header-only a decryptor leaves them as they are, so there they would
        // not turn back into the plain pattern.
        if (c.selected == 0x02) {
            EXPECT_EQ(rest, afterPayload);
        }
    }
}

// A hand-played responder against our initiator.
TEST_F(MseHandshakeTest, InitiatorChecksWhatTheResponderSends) {
    // As above, the defaults are a valid answer and a row alters what it is about. The pads go up
    // to 512 here although our own side sends at most 511.
    struct Case {
        const char* name;
        EncryptionTypes initiatorAllowed = All;
        std::size_t padB = 0;
        std::size_t padD = 0;
        std::uint8_t select = 0x02;
        EncryptionTypes selected = Full;
        const char* failure = "";
    } cases[] = {
        {.name = "largest pads", .padB = 512, .padD = 512},
        {.name = "header-only", .select = 0x01, .selected = Header},
        {.name = "VC behind a pad that is too long",
         .padB = 513,
         .failure = "EncryptionException: Could not resyncronise the stream"},
        {.name = "PadD too long", .padD = 513, .failure = "EncryptionException: Invalid padding length"},
        {.name = "selection not allowed",
         .initiatorAllowed = Full,
         .select = 0x01,
         .failure = "EncryptionException: No valid encryption method detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        toInitiator = std::make_shared<Channel>(loop);
        toResponder = std::make_shared<Channel>(loop);
        auto initiator = std::make_shared<MseInitiator>(Wanted, c.initiatorAllowed);
        auto result = StartInitiator(*initiator);
        loop.Run();

        ScriptedKeys keys;
        // The initiator speaks first, so its key is already in the channel; the pad behind it is
        // checked and thrown away before the request is awaited.
        keys.Agree(toResponder->Take(DhKeyLength));
        EXPECT_LE(toResponder->TakeAll().size(), 511u) << "PadA";
        std::vector<std::uint8_t> wire(keys.y.begin(), keys.y.end());
        wire.resize(wire.size() + c.padB, 0x55);
        toInitiator->Write(wire);
        // The initiator needs this key to compute the secret, so the request appears in the
        // channel only after this run.
        loop.Run();

        // req1, req2 xor req3, then VC, crypto_provide, len(PadC), PadC, len(IA) under keyA.
        const auto req1 = Sha1({Text("req1"), keys.s});
        const auto req2 = Sha1({Text("req2"), Wanted.Bytes()});
        const auto req3 = Sha1({Text("req3"), keys.s});
        auto request = toResponder->TakeAll();
        // Two hashes of 20 bytes, then at least 8 + 4 + 2 + 2 bytes of constant, offer, pad length
        // and payload length.
        ASSERT_GE(request.size(), 40u + 16u);
        EXPECT_TRUE(std::equal(req1.begin(), req1.end(), request.begin()));
        for (std::size_t n = 0; n < 20; ++n)
            EXPECT_EQ(request[20 + n], req2[n] ^ req3[n]);
        RC4 decryptor = keys.Cipher("keyA", Wanted);
        std::vector<std::uint8_t> secret(request.begin() + 40, request.end());
        decryptor.Decrypt(secret);
        EXPECT_EQ(std::vector<std::uint8_t>(secret.begin(), secret.begin() + 8),
                  std::vector<std::uint8_t>(8, 0));
        // Plain text is no part of the offer: with everything allowed the two RC4 bits give 0x03,
        // and with full alone 0x02.
        const std::uint8_t provided = c.initiatorAllowed == All ? 0x03 : 0x02;
        EXPECT_EQ(std::vector<std::uint8_t>(secret.begin() + 8, secret.begin() + 12),
                  (std::vector<std::uint8_t>{0, 0, 0, provided}));
        const std::size_t padC = secret[12] << 8 | secret[13];
        EXPECT_LE(padC, 511u);
        // The pad length fixes the total, so the request has to end right after the payload
        // length, which is 0 because this initiator was given no payload.
        ASSERT_EQ(secret.size(), 14 + padC + 2);
        EXPECT_EQ(secret[14 + padC], 0);
        EXPECT_EQ(secret[15 + padC], 0) << "len(IA)";

        RC4 encryptor = keys.Cipher("keyB", Wanted);
        // These eight zeros, enciphered at the very start of the "keyB" stream, are the pattern
        // the initiator looks for behind the pad. They therefore have to be the first thing this
        // cipher encrypts.
        std::vector<std::uint8_t> answer(8, 0);
        answer.insert(answer.end(), {0, 0, 0, c.select});
        answer.push_back(static_cast<std::uint8_t>(c.padD >> 8));
        answer.push_back(static_cast<std::uint8_t>(c.padD));
        answer.resize(answer.size() + c.padD, 0);
        encryptor.Encrypt(answer);
        toInitiator->Write(answer);
        loop.Run();

        const auto outcome = Outcome(*initiator, result);
        EXPECT_EQ(outcome, c.failure);
        if (*c.failure != '\0' || outcome != c.failure)
            continue;
        EXPECT_EQ(initiator->SelectedEncryption(), c.selected);
        // The field is kept as received, four big-endian bytes, so the method is in the last one.
        EXPECT_EQ(initiator->ReceivedCryptoSelect()[3], c.select);
        if (c.selected == Full) {
            const auto plain = Pattern(64, 9);
            auto bytes = plain;
            initiator->Encryptor()->Encrypt(bytes);
            // The same two cipher objects go on from where the handshake left them. Building new
            // ones would put the test's key stream behind the initiator's and nothing would match.
            decryptor.Decrypt(bytes);
            EXPECT_EQ(bytes, plain);
            encryptor.Encrypt(bytes);
            initiator->Decryptor()->Decrypt(bytes);
            EXPECT_EQ(bytes, plain);
        }
    }
}

TEST_F(MseHandshakeTest, AClosedConnectionEndsTheHandshakeOnce) {
    auto initiator = std::make_shared<MseInitiator>(Wanted, All);
    int callbacks = 0;
    auto result = initiator->BeginHandshake(std::make_shared<PipeEnd>(loop, toInitiator, toResponder),
                                            [&](auto&) { ++callbacks; }, {});
    loop.Run();
    toInitiator->Write(std::vector<std::uint8_t>(50, 1)); // part of Yb, then nothing
    // 50 of the 96 key bytes have come, so the exact receive is still waiting; the close completes
    // it as failed, and the callback must run for that one failure and not again.
    toInitiator->Close();
    loop.Run();
    EXPECT_EQ(Outcome(*initiator, result), "MessageException: Could not receive");
    EXPECT_EQ(callbacks, 1);
}

TEST_F(MseHandshakeTest, RejectsMisuse) {
    auto initiator = std::make_shared<MseInitiator>(Wanted, All);
    try {
        // The typed null pointer selects the overload that takes a connection; a bare nullptr
        // would fit the transport overload too.
        initiator->BeginHandshake(std::shared_ptr<Kelvane::Client::Connections::IConnection>(), nullptr, {});
        ADD_FAILURE();
    } catch (const Kelvane::Platform::ArgumentNullException& e) {
        EXPECT_EQ(e.ParamName(), "socket");
    }
    // A handshake object can be used once. This first start stays open while the calls below are
    // refused.
    auto result = StartInitiator(*initiator);
    try {
        StartInitiator(*initiator);
        ADD_FAILURE();
    } catch (const Kelvane::Platform::ArgumentException& e) {
        EXPECT_STREQ(e.what(), "BeginHandshake has already been called");
    }
    try {
        initiator->EndHandshake(nullptr);
        ADD_FAILURE();
    } catch (const Kelvane::Platform::ArgumentNullException& e) {
        EXPECT_EQ(e.ParamName(), "result");
    }
    try {
        initiator->EndHandshake(std::make_shared<AsyncResult>(nullptr, std::any{}));
        ADD_FAILURE();
    } catch (const Kelvane::Platform::ArgumentException& e) {
        EXPECT_STREQ(e.what(), "Wrong IAsyncResult supplied");
    }
    // The payload length travels in two bytes, so 65535 is the largest that can be expressed, and
    // 0x10000 is one more. It is refused at construction, before anything is sent.
    EXPECT_THROW(MseInitiator(Wanted, All, std::vector<std::uint8_t>(0x10000)),
                 Kelvane::Platform::ArgumentOutOfRangeException);
    // Ends the handshake begun above, which shows that the refused calls did not keep it from
    // completing.
    toInitiator->Close();
    loop.Run();
    EXPECT_TRUE(result->IsCompleted());
}
