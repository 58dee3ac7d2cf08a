/*
 * Checks the 68-byte BitTorrent handshake in both directions against a reference that does not use
 * the encoder. Wire lays out the expected bytes field by field, and the tests either compare them
 * with what Encode wrote or hand them to Decode and read the fields back. Hash and OurId supply
 * the fixed inputs. The remaining tests cover equality, peer ids that are not valid text, and the
 * sizes and offsets that must be refused.
 */
#include "engine/client/messages/HandshakeMessage.hpp"

#include "engine/common/Exceptions.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using Kelvane::Client::Messages::HandshakeMessage;
using Kelvane::Common::InfoHash;
using Kelvane::Common::MessageException;
using Kelvane::Platform::ArgumentOutOfRangeException;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Fills the hash with consecutive values, so Hash(1) holds 1 to 20. Neighbouring bytes differ,
// which makes a field copied one byte too early or too late show up in a comparison.
InfoHash Hash(std::uint8_t first) {
    std::array<std::uint8_t, 20> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return InfoHash(bytes);
}

// 68 bytes as a peer would send them.
Bytes Wire(std::uint8_t lengthByte, const Bytes& reserved, const InfoHash& hash, const std::string& peerId) {
    // The sum is 1 length byte, 19 of protocol text, 8 reserved, 20 of hash and 20 of peer id.
    // Nothing is checked here: the caller must pass exactly 8 reserved bytes and a 20-character id
    // to reach 68.
    Bytes bytes{lengthByte};
    const std::string protocol = "BitTorrent protocol";
    bytes.insert(bytes.end(), protocol.begin(), protocol.end());
    bytes.insert(bytes.end(), reserved.begin(), reserved.end());
    bytes.insert(bytes.end(), hash.Bytes().begin(), hash.Bytes().end());
    bytes.insert(bytes.end(), peerId.begin(), peerId.end());
    return bytes;
}

// Exactly 20 characters, 8 of prefix and 12 of digits. The refusal test relies on this when it
// appends one more to get an id that is too long.
const std::string OurId = "-KV0600-012345678012";

} // namespace

TEST(HandshakeMessageTest, EncodesTheSixtyEightBytes) {
    const HandshakeMessage message(Hash(1), OurId, "BitTorrent protocol");
    EXPECT_TRUE(message.SupportsFastPeer);
    EXPECT_TRUE(message.SupportsExtendedMessaging);
    Bytes buffer(68);
    ASSERT_EQ(message.Encode(buffer, 0), 68);
    // Extended messaging is the 0x10 bit of the sixth reserved byte, fast peer the 0x04 bit of the
    // eighth. Both are on by default in the three-argument constructor.
    EXPECT_EQ(buffer, Wire(19, {0, 0, 0, 0, 0, 0x10, 0, 0x04}, Hash(1), OurId));

    const HandshakeMessage plain(Hash(1), OurId, "BitTorrent protocol", false, false);
    // The buffer still holds the bits of the first message, so this also shows that Encode writes
    // the zero reserved bytes instead of skipping them.
    ASSERT_EQ(plain.Encode(buffer, 0), 68);
    EXPECT_EQ(buffer, Wire(19, Bytes(8, 0), Hash(1), OurId));
}

TEST(HandshakeMessageTest, DecodesWhatPeersSend) {
    const struct {
        const char* what;
        std::uint8_t lengthByte;
        Bytes reserved;
        bool extended;
        bool fast;
    } cases[] = {
        {"plain", 19, Bytes(8, 0), false, false},
        {"both, other bits ignored", 19, {0, 0, 0, 0, 0, 0x10, 0, 0x05}, true, true},
        {"every bit", 19, Bytes(8, 0xFF), true, true},
        {"only fast", 19, {0, 0, 0, 0, 0, 0, 0, 0x04}, false, true},
        // A wrong length byte is read as 19: the fields stay where they are.
        {"length byte 20", 20, {0, 0, 0, 0, 0, 0x10, 0, 0}, true, false},
        {"length byte 0", 0, Bytes(8, 0), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two foreign bytes come first, so a decoder that ignored the offset of 2 would read every
        // field from the wrong place.
        Bytes buffer{0xEE, 0xEE};
        const Bytes wire = Wire(c.lengthByte, c.reserved, Hash(7), "-TR3000-abcdefghijkl");
        buffer.insert(buffer.end(), wire.begin(), wire.end());
        // The object starts from false, yet the rows with the fast bit must end up true: the flags
        // come from the wire.
        HandshakeMessage message(false);
        message.Decode(buffer, 2, 68);
        EXPECT_EQ(message.ProtocolString, "BitTorrent protocol");
        EXPECT_EQ(message.InfoHash, Hash(7));
        EXPECT_EQ(message.PeerId, "-TR3000-abcdefghijkl");
        EXPECT_EQ(message.SupportsExtendedMessaging, c.extended);
        EXPECT_EQ(message.SupportsFastPeer, c.fast);
    }
}

TEST(HandshakeMessageTest, RoundTripAndEquality) {
    const HandshakeMessage sent(Hash(3), OurId, "BitTorrent protocol");
    Bytes buffer(68);
    sent.Encode(buffer, 0);
    HandshakeMessage received(true);
    received.Decode(buffer, 0, 68);
    EXPECT_TRUE(received.Equals(sent));
    EXPECT_EQ(received.GetHashCode(), sent.GetHashCode());
    EXPECT_EQ(received.ToString(), "HandshakeMessage  PeerID " + OurId + " FastPeer True");

    // The extension flag is not part of equality; the fast-peer flag is.
    HandshakeMessage other(Hash(3), OurId, "BitTorrent protocol", true, false);
    EXPECT_TRUE(other.Equals(sent));
    other.SupportsFastPeer = false;
    EXPECT_FALSE(other.Equals(sent));
    EXPECT_FALSE(HandshakeMessage(Hash(4), OurId, "BitTorrent protocol").Equals(sent));
}

TEST(HandshakeMessageTest, PeerIdsThatAreNotTextStayStable) {
    std::string raw = "-XX0000-";
    // The twelve bytes run from 0x80 to 0xE3 in steps of 9. The first is a UTF-8 continuation byte
    // with no lead byte, so the id cannot be valid text.
    for (int i = 0; i < 12; ++i)
        raw += static_cast<char>(0x80 + i * 9);
    const Bytes wire = Wire(19, Bytes(8, 0), Hash(0), raw);
    HandshakeMessage first(false), second(false);
    first.Decode(wire, 0, 68);
    second.Decode(wire, 0, 68);
    EXPECT_EQ(first.PeerId, second.PeerId);
    EXPECT_EQ(first.PeerId.substr(0, 8), "-XX0000-");
    EXPECT_NE(first.PeerId.find("\xEF\xBF\xBD"), std::string::npos); // U+FFFD
}

TEST(HandshakeMessageTest, RefusesWhatCannotBeSentOrRead) {
    // With 80 bytes there is room for any of these messages, so a failure comes from the length of
    // the id and not from lack of space.
    Bytes buffer(80, 0xEE);
    for (const std::string& id : {std::string("short"), OurId + "x", std::string()}) {
        SCOPED_TRACE(id);
        const HandshakeMessage message(Hash(1), id, "BitTorrent protocol");
        try {
            message.Encode(buffer, 0);
            ADD_FAILURE() << "encoded";
        } catch (const MessageException& e) {
            EXPECT_STREQ(e.what(), "Message encoded incorrectly. Incorrect number of bytes written");
        }
        // A refused message must leave no partial handshake behind.
        EXPECT_EQ(buffer, Bytes(80, 0xEE));
    }
    EXPECT_THROW(HandshakeMessage(Hash(1), OurId, "BitTorrent protocolX").Encode(buffer, 0),
                 MessageException);
    // 13 + 68 is 81, one more than the buffer holds.
    EXPECT_THROW(HandshakeMessage(Hash(1), OurId, "BitTorrent protocol").Encode(buffer, 13),
                 ArgumentOutOfRangeException);

    const Bytes wire = Wire(19, Bytes(8, 0), Hash(0), OurId);
    HandshakeMessage message(false);
    // The count must be 68 even though the buffer has all the bytes. The next call has the right
    // count, but 1 + 68 passes the end of the 68-byte buffer.
    EXPECT_THROW(message.Decode(wire, 0, 67), MessageException);
    EXPECT_THROW(message.Decode(wire, 1, 68), ArgumentOutOfRangeException);
}
