/*
 * Exercises the length-prefixed peer messages: encoding to a frame, decoding a frame through
 * PeerMessage::DecodeMessage into the right type, and refusing malformed input. Small helpers
 * carry the flow by encoding into a buffer of exactly ByteLength bytes, decoding a whole vector,
 * and building a piece message with its data attached. Round trips show that encoder and decoder
 * agree, and fixed byte arrays show that they agree on the right format. The creators that
 * DecodeMessage uses are shared by all tests in the process, so the test that replaces one must
 * put a working one back.
 */
#include "engine/client/messages/PeerMessage.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/messages/AllowedFastMessage.hpp"
#include "engine/client/messages/BitfieldMessage.hpp"
#include "engine/client/messages/CancelMessage.hpp"
#include "engine/client/messages/ChokeMessage.hpp"
#include "engine/client/messages/ExtendedHandshakeMessage.hpp"
#include "engine/client/messages/HaveAllMessage.hpp"
#include "engine/client/messages/HaveMessage.hpp"
#include "engine/client/messages/HaveNoneMessage.hpp"
#include "engine/client/messages/IFastPeerMessage.hpp"
#include "engine/client/messages/InterestedMessage.hpp"
#include "engine/client/messages/KeepAliveMessage.hpp"
#include "engine/client/messages/LTChat.hpp"
#include "engine/client/messages/LTMetadata.hpp"
#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/messages/NotInterestedMessage.hpp"
#include "engine/client/messages/PeerExchangeMessage.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/messages/PortMessage.hpp"
#include "engine/client/messages/RejectRequestMessage.hpp"
#include "engine/client/messages/RequestMessage.hpp"
#include "engine/client/messages/SuggestPieceMessage.hpp"
#include "engine/client/messages/UnChokeMessage.hpp"
#include "engine/client/runtime/BufferManager.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Exceptions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <typeinfo>
#include <vector>

using namespace Kelvane::Client::Messages;
using Kelvane::Common::BitField;
using Kelvane::Common::MessageException;
using Kelvane::Common::ProtocolException;
using Kelvane::Platform::ArgumentException;
using Kelvane::Platform::ArgumentNullException;
using Kelvane::Platform::ArgumentOutOfRangeException;
using Kelvane::Platform::NotSupportedException;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Checks on each use that the number of bytes written equals ByteLength, so every test that
// encodes through this helper also tests the length calculation.
Bytes Encode(const PeerMessage& message) {
    Bytes buffer(static_cast<std::size_t>(message.ByteLength()));
    EXPECT_EQ(message.Encode(buffer, 0), message.ByteLength()) << message.ToString();
    return buffer;
}

// Passes the whole vector as the available count, trailing bytes included; the prefix alone
// decides where the frame ends. The messages decoded here need nothing from the last argument, so
// it is null.
std::shared_ptr<PeerMessage> Decode(const Bytes& frame) {
    return PeerMessage::DecodeMessage(frame, 0, static_cast<int>(frame.size()), nullptr);
}

// Fetches the data buffer from the engine's shared buffer manager and copies the block into it.
// The buffer may be larger than asked for, so the block's real length is the one given to the
// constructor, not the size of Data.
std::shared_ptr<PieceMessage> Block(int index, int offset, std::vector<std::uint8_t> data) {
    auto piece = std::make_shared<PieceMessage>(index, offset, static_cast<int>(data.size()));
    piece->Data = Kelvane::Client::ClientEngine::BufferManager()->GetBuffer(data.size());
    std::copy(data.begin(), data.end(), piece->Data.Data());
    return piece;
}

// An action that throws nothing gives an empty string, so a comparison with an expected text fails
// in that case too.
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

// Every kind the registries decode: encoded, decoded from the frame alone and
// compared, so encoder and decoder agree on each field and on the length.
TEST(PeerMessageTest, EveryKindSurvivesEncodeAndDecode) {
    BitField none(0);
    // Several values sit at the edge of their field: -1 and 0x7FFFFFFF must survive as 32 bits,
    // 65535 as 16 bits without turning negative. The empty block checks that a piece message with
    // no data is still a valid frame.
    const std::vector<std::shared_ptr<PeerMessage>> messages{
        std::make_shared<KeepAliveMessage>(),
        std::make_shared<ChokeMessage>(),
        std::make_shared<UnChokeMessage>(),
        std::make_shared<InterestedMessage>(),
        std::make_shared<NotInterestedMessage>(),
        std::make_shared<HaveMessage>(123456),
        std::make_shared<RequestMessage>(7, 16384, 16384),
        std::make_shared<CancelMessage>(-1, 0x7FFFFFFF, 1),
        std::make_shared<PortMessage>(std::uint16_t{65535}),
        Block(3, 32768, {1, 2, 3, 4, 5, 250}),
        Block(0, 0, {}),
        std::make_shared<SuggestPieceMessage>(9),
        std::make_shared<HaveAllMessage>(),
        std::make_shared<HaveNoneMessage>(),
        std::make_shared<RejectRequestMessage>(2, 32768, 16384),
        std::make_shared<AllowedFastMessage>(5),
        std::make_shared<ExtendedHandshakeMessage>(31234, 6881, 500),
        std::make_shared<LTChat>(LTChat::Support().MessageId, "hello"),
        std::make_shared<LTMetadata>(LTMetadata::Support().MessageId, LTMetadata::eMessageType::Request, 4),
        std::make_shared<LTMetadata>(LTMetadata::Support().MessageId, LTMetadata::eMessageType::Reject, 0),
        std::make_shared<LTMetadata>(LTMetadata::Support().MessageId, LTMetadata::eMessageType::Data, 1,
                                     Bytes(20000, 0x5A)),
        std::make_shared<PeerExchangeMessage>(PeerExchangeMessage::Support().MessageId,
                                              Bytes{127, 0, 0, 1, 0x1A, 0xE1}, Bytes{0x02}, Bytes{}),
    };
    for (const auto& message : messages) {
        SCOPED_TRACE(message->ToString());
        const Bytes frame = Encode(*message);
        ASSERT_GE(frame.size(), 4u);
        const std::uint32_t prefix = Message::ReadUInt(frame, 0);
        // The prefix counts what follows it and not itself: a request is 17 bytes long and its
        // prefix says 13.
        EXPECT_EQ(prefix + 4, frame.size());

        // Surrounded by unrelated bytes, the frame still decodes from its own prefix.
        Bytes padded(3, 0xEE);
        // Three bytes in front force the decoder to use the offset, and the 40 behind are included
        // in the count it gets. A decoder that took the count for the frame length would read them
        // as payload.
        padded.insert(padded.end(), frame.begin(), frame.end());
        padded.insert(padded.end(), 40, 0xEE);
        auto decoded = PeerMessage::DecodeMessage(padded, 3, static_cast<int>(padded.size()) - 3, nullptr);
        ASSERT_NE(decoded, nullptr);
        EXPECT_NE(decoded, message);
        // Equals may leave a field out, so it is backed by two stricter checks: encoding the
        // decoded message again must give the same bytes, and typeid demands the same class where
        // a cast would also accept a derived one.
        EXPECT_TRUE(decoded->Equals(*message)) << decoded->ToString();
        EXPECT_EQ(decoded->GetHashCode(), message->GetHashCode());
        EXPECT_EQ(Encode(*decoded), frame);
        EXPECT_EQ(typeid(*decoded), typeid(*message));
    }
}

// The bytes are written by hand, because a round trip would still pass if encoder and decoder
// shared a mistake such as a swapped field or byte order.
TEST(PeerMessageTest, EncodingsAreByteExact) {
    // Numbers are big-endian: 16384 is 00 00 40 00 and port 6881 is 1A E1. In the piece row the
    // prefix 11 is 1 for the id, 4 for the index, 4 for the offset and 2 for the data. The reject
    // row is built from a piece message without data, so only its index, offset and length can
    // matter.
    const struct {
        std::shared_ptr<PeerMessage> message;
        Bytes bytes;
    } cases[] = {
        {std::make_shared<KeepAliveMessage>(), {0, 0, 0, 0}},
        {std::make_shared<ChokeMessage>(), {0, 0, 0, 1, 0}},
        {std::make_shared<UnChokeMessage>(), {0, 0, 0, 1, 1}},
        {std::make_shared<InterestedMessage>(), {0, 0, 0, 1, 2}},
        {std::make_shared<NotInterestedMessage>(), {0, 0, 0, 1, 3}},
        {std::make_shared<HaveMessage>(0x01020304), {0, 0, 0, 5, 4, 1, 2, 3, 4}},
        {std::make_shared<RequestMessage>(3, 16384, 16384),
         {0x00, 0x00, 0x00, 0x0D, 0x06, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x40,
          0x00}},
        {std::make_shared<CancelMessage>(1, 2, 3), {0, 0, 0, 13, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}},
        {std::make_shared<PortMessage>(std::uint16_t{6881}), {0, 0, 0, 3, 9, 0x1A, 0xE1}},
        {Block(1, 2, {0xAA, 0xBB}), {0, 0, 0, 11, 7, 0, 0, 0, 1, 0, 0, 0, 2, 0xAA, 0xBB}},
        {std::make_shared<HaveAllMessage>(), {0x00, 0x00, 0x00, 0x01, 0x0E}},
        {std::make_shared<HaveNoneMessage>(), {0x00, 0x00, 0x00, 0x01, 0x0F}},
        {std::make_shared<AllowedFastMessage>(5), {0x00, 0x00, 0x00, 0x05, 0x11, 0x00, 0x00, 0x00, 0x05}},
        {std::make_shared<SuggestPieceMessage>(7), {0x00, 0x00, 0x00, 0x05, 0x0D, 0x00, 0x00, 0x00, 0x07}},
        {std::make_shared<RejectRequestMessage>(*std::make_shared<PieceMessage>(2, 32768, 16384)),
         {0x00, 0x00, 0x00, 0x0D, 0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40,
          0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message->ToString());
        EXPECT_EQ(Encode(*c.message), c.bytes);
    }

    // Ten pieces: two bytes of bits, the last six spare bits clear.
    auto field = std::make_shared<BitField>(10);
    field->SetAll(true);
    // The ten bits fill one byte and the top two bits of the next, hence 0xC0. The prefix 3 is the
    // id and these two bytes.
    EXPECT_EQ(Encode(BitfieldMessage(field)), (Bytes{0, 0, 0, 3, 5, 0xFF, 0xC0}));
}

TEST(PeerMessageTest, TextForms) {
    // The forms are not uniform: some have two spaces after the name, some use colons, and the
    // names differ from the class names in places. Each text is therefore pinned as it stands.
    EXPECT_EQ(HaveMessage(7).ToString(), "HaveMessage  Index 7");
    EXPECT_EQ(PortMessage(6881).ToString(), "PortMessage  Port 6881");
    EXPECT_EQ(RequestMessage(3, 16384, 16384).ToString(),
              "RequestMessage  Index 3 Offset 16384 Length 16384");
    EXPECT_EQ(CancelMessage(3, 0, 1).ToString(), "CancelMessage  Index 3 Offset 0 Length 1");
    EXPECT_EQ(PieceMessage(3, 0, 16384).ToString(), "PieceMessage  Index 3 Offset 0 Length 16384");
    EXPECT_EQ(AllowedFastMessage(5).ToString(), "AllowedFast Index: 5");
    // Read from a frame instead of built, so the 7 in the text has come through the decoder.
    EXPECT_EQ(Decode({0x00, 0x00, 0x00, 0x05, 0x0D, 0x00, 0x00, 0x00, 0x07})->ToString(),
              "Suggest Piece Index: 7");
    EXPECT_EQ(RejectRequestMessage(2, 32768, 16384).ToString(),
              "Reject Request Index: 2 Offset: 32768 Length 16384");
    EXPECT_EQ(HaveAllMessage().ToString(), "HaveAllMessage");
    EXPECT_EQ(KeepAliveMessage().ToString(), "KeepAliveMessage");
}

TEST(PeerMessageTest, FastMessagesCarryTheMarker) {
    // Ids 13 to 17 must all be recognised through the interface. The raw pointer comes from a
    // temporary shared pointer, which lives to the end of the expression; it may be compared with
    // null here but not kept.
    for (const Bytes& frame :
         {Bytes{0, 0, 0, 1, 14}, Bytes{0, 0, 0, 1, 15}, Bytes{0, 0, 0, 5, 13, 0, 0, 0, 1},
          Bytes{0, 0, 0, 5, 17, 0, 0, 0, 1}, Bytes{0, 0, 0, 13, 16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}})
        EXPECT_NE(dynamic_cast<IFastPeerMessage*>(Decode(frame).get()), nullptr) << int(frame[4]);
    // The counter-example: a have message, id 4, decodes normally and must not carry the marker.
    EXPECT_EQ(dynamic_cast<IFastPeerMessage*>(Decode({0, 0, 0, 5, 4, 0, 0, 0, 1}).get()), nullptr);
}

TEST(PeerMessageTest, PieceMessageTakesItsBlockFromTheFrame) {
    // A 16 KiB block in a frame, followed by bytes of the next frame.
    Bytes frame{0, 0, 0x40, 0x09, 7, 0, 0, 0, 9, 0, 0, 0x40, 0};
    // Multiplying by 7 makes neighbouring bytes differ, so a block copied from one position off
    // would not compare equal.
    for (int i = 0; i < 16384; ++i)
        frame.push_back(static_cast<std::uint8_t>(i * 7));
    frame.insert(frame.end(), {0, 0, 0, 1, 2});

    auto piece = std::dynamic_pointer_cast<PieceMessage>(Decode(frame));
    ASSERT_NE(piece, nullptr);
    // 16397 is the 4-byte prefix plus 0x4009, which is 1 for the id, 8 for index and offset, and
    // 16384 of data. The five bytes of the next frame are not counted.
    EXPECT_EQ(piece->ByteLength(), 16397);
    EXPECT_EQ(piece->PieceIndex, 9);
    EXPECT_EQ(piece->StartOffset, 16384);
    EXPECT_EQ(piece->RequestLength, 16384);
    // Counted from the start of the frame: prefix and id take 5 bytes, index and offset 8.
    EXPECT_EQ(piece->DataOffset, 5 + 8);
    // A lower bound, since a buffer may be larger than the block. It must hold before the
    // comparison reads 16384 bytes.
    ASSERT_GE(piece->Data.Size(), 16384u);
    EXPECT_TRUE(std::equal(frame.begin() + 13, frame.begin() + 13 + 16384, piece->Data.Data()));
}

TEST(PeerMessageTest, SendingPieceNeedsItsData) {
    // The length is known from the constructor, so ByteLength works without data and the buffer is
    // large enough. What makes Encode fail is the missing block.
    PieceMessage piece(1, 0, 16384);
    Bytes buffer(static_cast<std::size_t>(piece.ByteLength()));
    EXPECT_THROW(piece.Encode(buffer, 0), MessageException);
    // The constructor itself refuses a length below 0 or above MaxBlockLength, so no message with
    // such a length exists. Zero is allowed, as the round trip with an empty block shows.
    EXPECT_THROW(PieceMessage(1, 0, -1), ArgumentOutOfRangeException);
    EXPECT_THROW(PieceMessage(1, 0, PieceMessage::MaxBlockLength + 1), ArgumentOutOfRangeException);
}

TEST(PeerMessageTest, HostileFramesFailCleanly) {
    // Apart from the rows that are incomplete on purpose, each prefix matches its byte count, so
    // the refusal has to come from the id or the payload. With the top bit set the length is
    // 0x80000001, which would turn negative as a signed number; it must count as too long. In the
    // last row a string claims 9 bytes where the frame has none left.
    const struct {
        const char* what;
        Bytes frame;
        const char* text; // the exact text, or "" for any MessageException
    } cases[] = {
        {"three bytes", {0, 0, 0}, "A message must contain a 4 byte length prefix"},
        {"length 13, ten bytes follow",
         {0, 0, 0, 13, 6, 0, 0, 0, 3, 0, 0, 0x40, 0, 0},
         "Incomplete message detected"},
        {"top bit of the length set", {0x80, 0, 0, 1, 0}, "Incomplete message detected"},
        {"id 10", {0, 0, 0, 1, 10}, "Unknown message received"},
        {"id 18", {0, 0, 0, 1, 18}, "Unknown message received"},
        {"id 200", {0, 0, 0, 1, 200}, "Unknown message received"},
        {"extension id 4", {0, 0, 0, 4, 20, 4, 'd', 'e'}, "Unknown extension message received"},
        {"extension id 255", {0, 0, 0, 4, 20, 255, 'd', 'e'}, "Unknown extension message received"},
        {"extension without id", {0, 0, 0, 1, 20}, ""},
        {"choke with a payload", {0, 0, 0, 2, 0, 0}, ""},
        {"interested with a payload", {0, 0, 0, 3, 2, 1, 1}, ""},
        {"have of 3 bytes", {0, 0, 0, 4, 4, 0, 0, 1}, ""},
        {"have of 5 bytes", {0, 0, 0, 6, 4, 0, 0, 0, 1, 0}, ""},
        {"request of 11 bytes", {0, 0, 0, 12, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, ""},
        {"cancel of 13 bytes", {0, 0, 0, 14, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0}, ""},
        {"port of 1 byte", {0, 0, 0, 2, 9, 1}, ""},
        {"piece of 7 bytes", {0, 0, 0, 8, 7, 0, 0, 0, 1, 0, 0, 0}, ""},
        {"piece of no bytes", {0, 0, 0, 1, 7}, ""},
        {"have all with a payload", {0, 0, 0, 2, 14, 0}, ""},
        {"allowed fast of 2 bytes", {0, 0, 0, 3, 17, 0, 1}, ""},
        {"reject of 4 bytes", {0, 0, 0, 5, 16, 0, 0, 0, 1}, ""},
        {"extended handshake not bencoded", {0, 0, 0, 5, 20, 0, 'x', 'y', 'z'}, ""},
        {"extended handshake truncated", {0, 0, 0, 7, 20, 0, 'd', '1', ':', 'm', 'd'}, ""},
        {"extended handshake a list", {0, 0, 0, 4, 20, 0, 'l', 'e'}, ""},
        {"pex string length beyond the frame",
         {0, 0, 0, 12, 20, 3, 'd', '5', ':', 'a', 'd', 'd', 'e', 'd', '9', ':'},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        // An exception of a kind not caught below leaves the test body and fails the test, so a
        // stray error from a container or parser does not pass as a refusal.
        try {
            Decode(c.frame);
            ADD_FAILURE() << "decoded";
        } catch (const MessageException& e) {
            text = e.what();
            // A row without a text is satisfied by a MessageException alone. The other handlers go
            // on to the comparison, where their text would have to match the empty one.
            if (*c.text == '\0')
                continue;
        } catch (const ProtocolException& e) {
            text = e.what();
        } catch (const ArgumentException& e) {
            text = e.what();
        }
        EXPECT_EQ(text, c.text);
    }
}

TEST(PeerMessageTest, DecodingReadsOnlyTheFrame) {
    // The buffer holds more than the frame: the message sees only its payload.
    const Bytes buffer{0, 0, 0, 5, 4, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF};
    // The prefix 5 ends the frame after nine bytes. If the three 0xFF bytes reached the message,
    // its payload would no longer be the 4 bytes that a have must have.
    auto have = std::dynamic_pointer_cast<HaveMessage>(Decode(buffer));
    ASSERT_NE(have, nullptr);
    EXPECT_EQ(have->PieceIndex, 7);

    // A frame of length 0 is a keep-alive, whatever follows.
    EXPECT_NE(std::dynamic_pointer_cast<KeepAliveMessage>(Decode({0, 0, 0, 0, 9, 9})), nullptr);

    // Offsets and counts outside the buffer are refused before any byte is read.
    const Bytes frame{0, 0, 0, 1, 0};
    // 2 + 5 passes the end of the 5-byte buffer. The direct Decode call below takes a payload
    // range and applies the same rule: 3 + 4 is 7.
    EXPECT_THROW(PeerMessage::DecodeMessage(frame, 2, 5, nullptr), ArgumentOutOfRangeException);
    EXPECT_THROW(PeerMessage::DecodeMessage(frame, -1, 5, nullptr), ArgumentOutOfRangeException);
    EXPECT_THROW(HaveMessage().Decode(frame, 3, 4), ArgumentOutOfRangeException);
}

TEST(PeerMessageTest, BitfieldPayloadMustMatchThePieceCount) {
    const Bytes payload{0xFF, 0xC0, 0x00};
    // With a known piece count the payload must be exactly the count divided by 8, rounded up: 10
    // and 16 pieces need 2 bytes, 17 need 3 and 0 need none. When the count is not known, 1 piece
    // takes 1 byte or 3, but not an empty payload.
    struct {
        int pieces;
        bool known;
        int length;
        bool accepted;
    } cases[] = {
        {10, true, 2, true},  {10, true, 1, false}, {10, true, 3, false}, {16, true, 2, true},
        {17, true, 2, false}, {17, true, 3, true},  {0, true, 0, true},   {0, true, 1, false},
        {1, false, 1, true},  {1, false, 3, true},  {1, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pieces) + " pieces, " + std::to_string(c.length) + " bytes");
        BitfieldMessage message(c.pieces, c.known);
        if (!c.accepted) {
            EXPECT_THROW(message.Decode(payload, 0, c.length), MessageException);
            continue;
        }
        message.Decode(payload, 0, c.length);
        // The field keeps the piece count it was built with, even when the payload has more bytes
        // than that count needs.
        EXPECT_EQ(message.BitField->Length(), c.pieces);
    }

    BitfieldMessage message(10);
    message.Decode(payload, 0, 2);
    // 0xFF gives eight pieces and the top two bits of 0xC0 the other two. The length 7 below is
    // prefix 4, id 1 and two bytes of bits.
    EXPECT_EQ(message.BitField->TrueCount(), 10);
    EXPECT_EQ(message.ByteLength(), 7);
    EXPECT_THROW(BitfieldMessage(-1), ArgumentOutOfRangeException);
    EXPECT_THROW(BitfieldMessage(std::shared_ptr<BitField>()), ArgumentNullException);
}

TEST(PeerMessageTest, FrameLimitCoversTheBitfield) {
    // The limit is 65536 until the id and the bitfield need more. 524280 pieces take 65535 bytes
    // plus the id, which just fits; one more piece starts another byte and gives 65537. For 1 <<
    // 20 pieces it is 131072 + 1.
    const struct {
        int pieces;
        std::uint32_t limit;
    } cases[] = {{0, 65536},      {1000, 65536},   {524280, 65536},
                 {524281, 65537}, {524288, 65537}, {1 << 20, 131073}};
    for (const auto& c : cases)
        EXPECT_EQ(PeerMessage::MaxMessageLength(c.pieces), c.limit) << c.pieces;
    // The largest bitfield a torrent can have fits its own limit.
    EXPECT_GE(PeerMessage::MaxMessageLength(1 << 20),
              static_cast<std::uint32_t>(BitfieldMessage(1 << 20).ByteLength() - 4));
}

TEST(PeerMessageTest, EncodingNeverWritesOutsideTheBuffer) {
    RequestMessage request(1, 2, 3);
    Bytes buffer(20, 0xEE);
    // The request takes 17 bytes, so at offset 4 it would end at 21 in a buffer of 20. Offset 3
    // below is the last that fits.
    EXPECT_THROW(request.Encode(buffer, 4), ArgumentOutOfRangeException);
    EXPECT_THROW(request.Encode(buffer, -1), ArgumentOutOfRangeException);
    // Both refusals must come before the first write. An encoder that noticed the end only on
    // reaching it would have changed the buffer.
    EXPECT_EQ(buffer, Bytes(20, 0xEE));
    EXPECT_EQ(request.Encode(buffer, 3), 17);
    EXPECT_EQ(buffer[2], 0xEE);
}

TEST(PeerMessageTest, RegistryReplacesAndRefuses) {
    EXPECT_EQ(MessageOf([] { PeerMessage::Register(4, nullptr); }),
              "Value cannot be null. (Parameter 'creator')");
    // The text was compared above, where a missing exception would already have failed. This
    // second call looks at the parameter name held by the exception.
    try {
        PeerMessage::Register(4, nullptr);
    } catch (const ArgumentNullException& e) {
        EXPECT_EQ(e.ParamName(), "creator");
    }
    EXPECT_THROW(ExtensionMessage::Register(1, nullptr), ArgumentNullException);

    int made = 0;
    // The creator holds a reference to the local counter. It must be replaced before this test
    // returns, or the next have message decoded in the process would write to a variable that is
    // gone.
    PeerMessage::Register(4, [&made](const auto&) {
        ++made;
        return std::make_shared<HaveMessage>();
    });
    const Bytes have{0, 0, 0, 5, 4, 0, 0, 0, 2};
    Decode(have);
    EXPECT_EQ(made, 1);
    // Puts a plain creator back for the tests that follow. The unchanged counter then proves that
    // the new entry took the place of the old one and was not added beside it.
    PeerMessage::Register(4, [](const auto&) { return std::make_shared<HaveMessage>(); });
    Decode(have);
    EXPECT_EQ(made, 1);
}

TEST(PeerMessageTest, BundleEncodesItsMembersBackToBack) {
    MessageBundle bundle(
        {std::make_shared<RequestMessage>(1, 0, 16384), std::make_shared<CancelMessage>(1, 0, 16384)});
    // Two messages of 17 bytes each. The bundle adds no prefix or id of its own, so on the wire it
    // cannot be told from messages sent one by one.
    EXPECT_EQ(bundle.ByteLength(), 34);
    const Bytes bytes = Encode(bundle);
    Bytes expected = Encode(RequestMessage(1, 0, 16384));
    const Bytes cancel = Encode(CancelMessage(1, 0, 16384));
    expected.insert(expected.end(), cancel.begin(), cancel.end());
    EXPECT_EQ(bytes, expected);

    // Without members there is nothing to write, so even an empty buffer is large enough.
    EXPECT_EQ(MessageBundle().ByteLength(), 0);
    Bytes none;
    EXPECT_EQ(MessageBundle().Encode(none, 0), 0);
    // A bundle exists only for sending. The receiver decodes its members as separate frames.
    EXPECT_THROW(bundle.Decode(bytes, 0, 34), NotSupportedException);

    // Too small a buffer fails before the first member is written.
    Bytes shorter(33, 0xEE);
    // 33 bytes would hold the whole first member and 16 bytes of the second, so only a check of
    // the total length can leave the buffer untouched.
    EXPECT_THROW(bundle.Encode(shorter, 0), ArgumentOutOfRangeException);
    EXPECT_EQ(shorter, Bytes(33, 0xEE));
}
