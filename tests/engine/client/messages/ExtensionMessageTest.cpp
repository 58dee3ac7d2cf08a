/*
 * Pins the wire format of the extension messages in both directions: frames built by hand are
 * decoded, and encoded messages are compared byte for byte. Two sets of ids matter throughout:
 * received frames are looked up by this client's own ids, while sent frames carry the ids the peer
 * announced. Frame and Decode serve the receiving side, Encode and Text the sending side, and
 * PeerAnnouncing supplies a peer with chosen ids. Malformed payloads must end in MessageException,
 * whereas several odd optional values fall back to defaults.
 */
#include "engine/client/messages/ExtensionMessage.hpp"

#include "engine/client/messages/ExtendedHandshakeMessage.hpp"
#include "engine/client/messages/LTChat.hpp"
#include "engine/client/messages/LTMetadata.hpp"
#include "engine/client/messages/PeerExchangeMessage.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/common/Exceptions.hpp"
#include "platform/Uri.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace Kelvane::Client::Messages;
using Kelvane::Common::MessageException;
using Kelvane::Platform::ArgumentNullException;
using Kelvane::Platform::ArgumentOutOfRangeException;
using Bytes = std::vector<std::uint8_t>;
using Type = LTMetadata::eMessageType;
using namespace std::string_literals;

namespace {

// A whole id-20 frame: prefix, 20, the extension id, the payload text and raw bytes.
Bytes Frame(std::uint8_t extensionId, std::string_view payload, const Bytes& tail = {}) {
    // The length counts what follows the four prefix bytes, hence 2 for the message id and the
    // extension id. Payload "de" gives length 4 and a frame of 8 bytes.
    const std::uint32_t length = static_cast<std::uint32_t>(2 + payload.size() + tail.size());
    Bytes frame{static_cast<std::uint8_t>(length >> 24),
                static_cast<std::uint8_t>(length >> 16),
                static_cast<std::uint8_t>(length >> 8),
                static_cast<std::uint8_t>(length),
                20,
                extensionId};
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.insert(frame.end(), tail.begin(), tail.end());
    return frame;
}

// A message of another type is recorded as a failure and comes back as null, so a caller has to
// check the result before using its fields. Malformed frames throw out of DecodeMessage instead.
template <typename T> std::shared_ptr<T> Decode(const Bytes& frame) {
    auto message = PeerMessage::DecodeMessage(frame, 0, static_cast<int>(frame.size()), nullptr);
    auto typed = std::dynamic_pointer_cast<T>(message);
    EXPECT_NE(typed, nullptr) << message->ToString();
    return typed;
}

Bytes Encode(const PeerMessage& message) {
    Bytes buffer(static_cast<std::size_t>(message.ByteLength()));
    // The buffer is sized by ByteLength, so the count Encode returns has to agree with it or the
    // frame would be cut short or padded.
    EXPECT_EQ(message.Encode(buffer, 0), message.ByteLength());
    return buffer;
}

// From 6 skips the prefix, the 20 and the extension id; from 5 keeps the extension id as the first
// character.
std::string Text(const Bytes& bytes, std::size_t from) {
    return std::string(bytes.begin() + from, bytes.end());
}

std::shared_ptr<Kelvane::Client::PeerId> PeerAnnouncing(std::vector<ExtensionSupport> supports) {
    auto peer =
        std::make_shared<Kelvane::Client::Peer>("", Kelvane::Platform::Uri::Parse("tcp://127.0.0.2:6881"));
    auto id = std::make_shared<Kelvane::Client::PeerId>(peer, nullptr);
    // Set directly, in place of a list read from a received handshake.
    id->ExtensionSupports = std::move(supports);
    return id;
}

} // namespace

TEST(ExtensionMessageTest, RegistryAndSupportedNames) {
    const std::vector<ExtensionSupport> expected{{1, "LT_chat"}, {2, "ut_metadata"}, {3, "ut_pex"}};
    EXPECT_EQ(ExtensionMessage::SupportedMessages(), expected);
    EXPECT_EQ(ExtensionMessage::GetSupport("ut_metadata"), (ExtensionSupport{2, "ut_metadata"}));
    // An unknown name yields a default ExtensionSupport rather than an exception, and the lookup
    // is case sensitive, so "UT_PEX" is unknown too.
    EXPECT_EQ(ExtensionMessage::GetSupport("ut_holepunch"), ExtensionSupport{});
    EXPECT_EQ(ExtensionMessage::GetSupport("UT_PEX"), ExtensionSupport{});
    EXPECT_EQ((ExtensionSupport{3, "ut_pex"}).ToString(), "3: ut_pex");
    EXPECT_EQ(ExtendedHandshakeMessage::Support(), (ExtensionSupport{0, "LT_handshake"}));

    // Received messages are found by our own ids.
    Decode<ExtendedHandshakeMessage>(Frame(0, "d1:mdee"));
    Decode<LTChat>(Frame(1, "d3:msg2:hie"));
    Decode<LTMetadata>(Frame(2, "d8:msg_typei0e5:piecei0ee"));
    Decode<PeerExchangeMessage>(Frame(3, "de"));
}

TEST(ExtensionMessageTest, ExtendedHandshakeIsByteExact) {
    // The arguments are metadata size, port and queue depth. A port or depth of 0 is still written
    // out, unlike a metadata size of 0.
    const ExtendedHandshakeMessage message(31234, 0, 0);
    const Bytes frame = Encode(message);
    ASSERT_EQ(frame.size(), 96u);
    // 0x5C is 92: the two id bytes plus 90 bytes of dictionary. With the prefix that makes the 96
    // above.
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), (Bytes{0x00, 0x00, 0x00, 0x5C, 0x14, 0x00}));
    EXPECT_EQ(Text(frame, 6),
              "d1:md7:LT_chati1e11:ut_metadatai2e6:ut_pexi3ee13:metadata_sizei31234e1:pi0e4:reqqi0e1:v0:e");

    // What the engine sends: its listen port and a real queue depth; no
    // metadata_size while it has no metadata (rtorrent closes on a 0).
    const Bytes ours = Encode(ExtendedHandshakeMessage(0, 6881));
    EXPECT_EQ(Text(ours, 6), "d1:md7:LT_chati1e11:ut_metadatai2e6:ut_pexi3ee1:pi6881e4:reqqi250e1:v0:e");
}

TEST(ExtensionMessageTest, ExtendedHandshakeReadsWhatPeersAnnounce) {
    // Missing keys leave port 0, 250 requests, metadata size 0 and an empty version. A port
    // outside 0 to 65535 reads as 0; a negative reqq becomes 0 and one beyond int is capped at
    // INT_MAX. In the last case 0xC3 opens a two-byte UTF-8 sequence that "(" cannot continue, so
    // only that byte is replaced by U+FFFD and the "(" survives.
    const struct {
        const char* dictionary;
        std::vector<ExtensionSupport> supports;
        int port;
        int maxRequests;
        int metadataSize;
        std::string version;
    } cases[] = {
        {"d1:md11:ut_metadatai3e6:ut_pexi1eee", {{3, "ut_metadata"}, {1, "ut_pex"}}, 0, 250, 0, ""},
        // 0 switches an extension off; ids that are not a byte, or not numbers, are dropped.
        {"d1:md1:ai0e1:bi256e1:ci-1e1:d3:abc1:ei255eee", {{255, "e"}}, 0, 250, 0, ""},
        {"d1:mde1:pi6881e4:reqqi1e13:metadata_sizei31234e1:v12:qBittorrent4e",
         {},
         6881,
         1,
         31234,
         "qBittorrent4"},
        {"d1:mde1:pi65536e4:reqqi-5ee", {}, 0, 0, 0, ""},
        {"d1:mde1:pi-1e4:reqqi1099511627776ee", {}, 0, INT_MAX, 0, ""},
        {"d1:mde1:pi65535e13:metadata_sizei33554432ee", {}, 65535, 250, 33554432, ""},
        // Values of the wrong kind are ignored, not fatal.
        {"d1:mde1:p4:68814:reqq1:x1:vi5ee", {}, 0, 250, 0, ""},
        {"d1:mde1:v2:\xC3("
         "e",
         {},
         0,
         250,
         0,
         "\xEF\xBF\xBD("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dictionary);
        auto message = Decode<ExtendedHandshakeMessage>(Frame(0, c.dictionary));
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->Supports, c.supports);
        EXPECT_EQ(message->LocalPort, c.port);
        EXPECT_EQ(message->MaxRequests, c.maxRequests);
        EXPECT_EQ(message->MetadataSize, c.metadataSize);
        EXPECT_EQ(message->Version, c.version);
    }
}

TEST(ExtensionMessageTest, MalformedExtensionMessagesFail) {
    // Frame writes a correct length prefix, so each case fails on its payload. The limits are
    // probed one step outside: 33554433 is one above the largest accepted metadata size, and the
    // last piece of 20000 bytes holds 20000 - 16384 = 3616, which 3615 and 3617 miss by one.
    const struct {
        const char* what;
        Bytes frame;
    } cases[] = {
        {"handshake without m", Frame(0, "d1:pi1ee")},
        {"m not a dictionary", Frame(0, "d1:mli1eee")},
        {"metadata size too large", Frame(0, "d1:mde13:metadata_sizei33554433ee")},
        {"metadata size negative", Frame(0, "d1:mde13:metadata_sizei-1ee")},
        {"not bencoded", Frame(0, "hello")},
        {"empty payload", Frame(1, "")},
        {"a number, not a dictionary", Frame(3, "i5e")},
        {"nested too deep", Frame(3, std::string(300, 'l'))},
        {"data without total_size", Frame(2, "d8:msg_typei1e5:piecei0ee", Bytes(10))},
        {"data piece beyond the metadata",
         Frame(2, "d8:msg_typei1e5:piecei2e10:total_sizei20000ee", Bytes(10))},
        {"data piece negative", Frame(2, "d8:msg_typei1e5:piecei-1e10:total_sizei20000ee", Bytes(10))},
        {"data too short", Frame(2, "d8:msg_typei1e5:piecei1e10:total_sizei20000ee", Bytes(3615))},
        {"data too long", Frame(2, "d8:msg_typei1e5:piecei1e10:total_sizei20000ee", Bytes(3617))},
        {"total size too large", Frame(2, "d8:msg_typei1e5:piecei0e10:total_sizei33554433ee", Bytes(16384))},
        {"total size zero", Frame(2, "d8:msg_typei1e5:piecei0e10:total_sizei0ee")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Bencode errors must surface as the same exception type as range errors, so a caller has
        // one type to catch.
        EXPECT_THROW(PeerMessage::DecodeMessage(c.frame, 0, static_cast<int>(c.frame.size()), nullptr),
                     MessageException);
    }
}

TEST(ExtensionMessageTest, MetadataPiecesAreSixteenKibibytes) {
    // The pattern repeats every 251 bytes, which does not divide 16384, so piece 0 starts with 0
    // and piece 1 with 69. A period of 256 would make both pieces start alike and hide a wrong
    // offset.
    const Bytes metadata = [] {
        Bytes bytes(20000);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i % 251);
        return bytes;
    }();
    const struct {
        int piece;
        std::size_t length;
    } cases[] = {{0, 16384}, {1, 3616}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.piece);
        const LTMetadata message(5, Type::Data, c.piece, metadata);
        const Bytes frame = Encode(message);
        const std::string dictionary =
            "d8:msg_typei1e5:piecei" + std::to_string(c.piece) + "e10:total_sizei20000ee";
        EXPECT_EQ(frame[5], 5);
        EXPECT_EQ(std::string(frame.begin() + 6, frame.begin() + 6 + static_cast<long>(dictionary.size())),
                  dictionary);
        // The raw piece follows the dictionary directly, without a bencoded length of its own.
        ASSERT_EQ(frame.size(), 6 + dictionary.size() + c.length);
        EXPECT_TRUE(std::equal(frame.end() - static_cast<long>(c.length), frame.end(),
                               metadata.begin() + c.piece * 16384));

        // Received under our id, the piece comes back out.
        Bytes received = frame;
        // The frame was encoded under id 5, standing for a peer's choice; decoding finds
        // LTMetadata only under 2.
        received[5] = 2;
        auto decoded = Decode<LTMetadata>(received);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(decoded->MessageType, Type::Data);
        EXPECT_EQ(decoded->Piece, c.piece);
        EXPECT_EQ(decoded->TotalSize(), 20000);
        EXPECT_EQ(decoded->MetadataPiece,
                  Bytes(metadata.begin() + c.piece * 16384,
                        metadata.begin() + c.piece * 16384 + static_cast<long>(c.length)));
    }

    // The count rounds up, so a single byte past 16384 needs a second piece.
    EXPECT_EQ(LTMetadata::PieceCount(16384), 1);
    EXPECT_EQ(LTMetadata::PieceCount(16385), 2);
    EXPECT_EQ(LTMetadata::PieceCount(0), 0);
    // Data needs the metadata to cut its piece from, and 20000 bytes allow only pieces 0 and 1. A
    // request, as below, needs neither metadata nor total_size.
    EXPECT_THROW(LTMetadata(2, Type::Data, 0), ArgumentNullException);
    EXPECT_THROW(LTMetadata(2, Type::Data, 2, metadata), ArgumentOutOfRangeException);
    EXPECT_THROW(LTMetadata(2, Type::Data, -1, metadata), ArgumentOutOfRangeException);
    EXPECT_EQ(Text(Encode(LTMetadata(2, Type::Request, 3)), 6), "d8:msg_typei0e5:piecei3ee");

    // A request or reject is read without data; an unknown type is carried as sent.
    auto odd = Decode<LTMetadata>(Frame(2, "d8:msg_typei7e5:piecei1ee", Bytes(4)));
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(static_cast<int>(odd->MessageType), 7);
    EXPECT_TRUE(odd->MetadataPiece.empty());
}

TEST(ExtensionMessageTest, PeerExchangeAlwaysHoldsItsThreeStrings) {
    // Each peer takes six bytes, four of address and two of port in big-endian order: 0x1AE1 is
    // 6881. The s suffix keeps the zero bytes, and the final "e" stands apart because it would
    // otherwise be read as part of the \xE2 escape.
    auto message = Decode<PeerExchangeMessage>(
        Frame(3, "d5:added12:\x7F\x00\x00\x01\x1A\xE1\x7F\x00\x00\x02\x1A\xE2"s + "e"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->ToString(), "PeerExchangeMessage: 2 peers");
    EXPECT_EQ(message->Added().size(), 12u);
    EXPECT_TRUE(message->AddedDotF().empty());
    EXPECT_TRUE(message->Dropped().empty());

    // An added value that is not a string reads as empty. The seven dropped bytes are kept
    // although they are no multiple of six, and ToString counts only added peers.
    auto odd = Decode<PeerExchangeMessage>(Frame(3, "d5:addedi5e7:dropped7:1234567e"));
    ASSERT_NE(odd, nullptr);
    EXPECT_TRUE(odd->Added().empty());
    EXPECT_EQ(odd->Dropped().size(), 7u);
    EXPECT_EQ(odd->ToString(), "PeerExchangeMessage: 0 peers");

    const Bytes added{127, 0, 0, 1, 0x1A, 0xE1};
    EXPECT_EQ(Text(Encode(PeerExchangeMessage(9, added, Bytes{3}, {})), 5),
              "\x09"s + "d5:added6:\x7F\x00\x00\x01\x1A\xE1"s + "7:added.f1:\x03"s + "7:dropped0:e");
}

TEST(ExtensionMessageTest, ChatCarriesItsText) {
    LTChat chat(7, "hi there");
    EXPECT_EQ(chat.Message(), "hi there");
    // The literal is split because "d3" are hex digits and would extend the \x07 escape.
    EXPECT_EQ(Text(Encode(chat), 5), "\x07"
                                     "d3:msg8:hi theree");
    EXPECT_EQ(Decode<LTChat>(Frame(1, "d3:msg2:yoe"))->Message(), "yo");
    // A missing msg key gives an empty text, not an exception.
    EXPECT_EQ(Decode<LTChat>(Frame(1, "de"))->Message(), "");
}

TEST(ExtensionMessageTest, SendingUsesThePeersIds) {
    // These ids differ from our own 2 and 3 on purpose: a message sent under our ids would show
    // the wrong byte 5 below.
    auto peer = PeerAnnouncing({{3, "ut_metadata"}, {1, "ut_pex"}});
    EXPECT_EQ(ExtensionMessage::GetMessageId(*peer, LTMetadata::Support()), 3);
    EXPECT_TRUE(ExtensionMessage::SupportsExtension(*peer, "ut_pex"));
    EXPECT_FALSE(ExtensionMessage::SupportsExtension(*peer, "LT_chat"));
    EXPECT_EQ(Encode(LTMetadata(*peer, Type::Request, 0))[5], 3);
    EXPECT_EQ(Encode(PeerExchangeMessage(*peer, {}, {}, {}))[5], 1);

    const auto silent = PeerAnnouncing({});
    // Written as try and catch because the text matters too. The 2 in it is our own id for
    // ut_metadata, as this peer announced none.
    try {
        LTMetadata message(*silent, Type::Request, 0);
        ADD_FAILURE() << "built";
    } catch (const MessageException& e) {
        EXPECT_STREQ(e.what(), "2: ut_metadata is not supported by this peer");
    }
    EXPECT_THROW(LTChat(*silent, "x"), MessageException);
}
