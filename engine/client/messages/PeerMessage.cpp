/*
 * Turns a received frame into a message object and gives encoders their shared header and checks.
 * DecodeMessage validates the length prefix, answers keep-alives itself, hands extension frames to
 * ExtensionMessage and otherwise finds a creator in the registry, whose new object decodes its own
 * payload. The registry is one table for the process. Encoders built on these helpers check the
 * room, write header and payload, and finish with CheckWritten, so a subclass's ByteLength must
 * match what it writes.
 */
#include "engine/client/messages/PeerMessage.hpp"

#include "engine/client/TorrentManager.hpp"
#include "engine/client/messages/AllowedFastMessage.hpp"
#include "engine/client/messages/BitfieldMessage.hpp"
#include "engine/client/messages/CancelMessage.hpp"
#include "engine/client/messages/ChokeMessage.hpp"
#include "engine/client/messages/ExtensionMessage.hpp"
#include "engine/client/messages/HaveAllMessage.hpp"
#include "engine/client/messages/HaveMessage.hpp"
#include "engine/client/messages/HaveNoneMessage.hpp"
#include "engine/client/messages/InterestedMessage.hpp"
#include "engine/client/messages/KeepAliveMessage.hpp"
#include "engine/client/messages/MessageRegistry.hpp"
#include "engine/client/messages/NotInterestedMessage.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/messages/PortMessage.hpp"
#include "engine/client/messages/RejectRequestMessage.hpp"
#include "engine/client/messages/RequestMessage.hpp"
#include "engine/client/messages/SuggestPieceMessage.hpp"
#include "engine/client/messages/UnChokeMessage.hpp"
#include "engine/common/Exceptions.hpp"

#include <algorithm>
#include <string>

namespace Kelvane::Client::Messages {

namespace {

// The manager is ignored because these messages need nothing from the torrent to read their
// payload.
template <typename T> PeerMessage::CreateMessage Make() {
    return [](const std::shared_ptr<TorrentManager>&) { return std::make_shared<T>(); };
}

// The bitfield is sized from the torrent. While its metadata is still being
// fetched the piece count is unknown: any bitfield at least as long as the
// placeholder's byte is taken (only that byte is read).
std::shared_ptr<PeerMessage> MakeBitfield(const std::shared_ptr<TorrentManager>& manager) {
    // Without a torrent there is no piece count, so the message is made with length 0 and marked
    // as not known.
    if (!manager)
        return std::make_shared<BitfieldMessage>(0, false);
    const bool known = manager->State() != Common::TorrentState::Metadata;
    return std::make_shared<BitfieldMessage>(manager->BitfieldLength(), known);
}

// The constructor fills the table, so whoever obtains the registry finds the built-in ids already
// in place.
struct PeerRegistry : MessageRegistry {
    PeerRegistry() {
        Register(AllowedFastMessage::MessageId, Make<AllowedFastMessage>());
        Register(BitfieldMessage::MessageId, MakeBitfield);
        Register(CancelMessage::MessageId, Make<CancelMessage>());
        Register(ChokeMessage::MessageId, Make<ChokeMessage>());
        Register(HaveAllMessage::MessageId, Make<HaveAllMessage>());
        Register(HaveMessage::MessageId, Make<HaveMessage>());
        Register(HaveNoneMessage::MessageId, Make<HaveNoneMessage>());
        Register(InterestedMessage::MessageId, Make<InterestedMessage>());
        Register(NotInterestedMessage::MessageId, Make<NotInterestedMessage>());
        Register(PieceMessage::MessageId, Make<PieceMessage>());
        Register(PortMessage::MessageId, Make<PortMessage>());
        Register(RejectRequestMessage::MessageId, Make<RejectRequestMessage>());
        Register(RequestMessage::MessageId, Make<RequestMessage>());
        Register(SuggestPieceMessage::MessageId, Make<SuggestPieceMessage>());
        Register(UnChokeMessage::MessageId, Make<UnChokeMessage>());
        // Id 20 is decoded by the extension registry before this table is consulted.
        Register(ExtensionMessage::MessageId,
                 [](const std::shared_ptr<TorrentManager>&) -> std::shared_ptr<PeerMessage> {
                     throw Common::MessageException("Shouldn't decode extension message this way");
                 });
    }
};

// Built on first use, with other threads waiting until it is complete. A creator registered from
// outside therefore always comes after the built-in ones and replaces them, never the reverse.
PeerRegistry& Registry() {
    static PeerRegistry registry;
    return registry;
}

} // namespace

// For 1000000 pieces the body is 125001 bytes and becomes the limit; for 80000 it is 10001, so
// 65536 stands. A negative count is taken as 0, and the 64-bit sum keeps the + 7 from overflowing
// near the largest int.
std::uint32_t PeerMessage::MaxMessageLength(int pieceCount) {
    // The id byte and (n + 7) / 8 bytes of bits.
    const std::int64_t bitfieldBody = (static_cast<std::int64_t>(std::max(pieceCount, 0)) + 7) / 8 + 1;
    return std::max(DefaultMaxMessageLength, static_cast<std::uint32_t>(bitfieldBody));
}

void PeerMessage::Register(std::uint8_t id, CreateMessage creator) {
    Registry().Register(id, std::move(creator));
}

std::shared_ptr<PeerMessage> PeerMessage::DecodeMessage(std::span<const std::uint8_t> buffer, int offset,
                                                        int count,
                                                        const std::shared_ptr<TorrentManager>& manager) {
    if (count < 4)
        throw Platform::ArgumentException("A message must contain a 4 byte length prefix");
    CheckRange(buffer.size(), offset, count);
    const std::uint32_t length = Load32(buffer.data() + offset);
    // The count is at least 4 here, so the subtraction cannot go negative. Comparing unsigned
    // keeps a prefix with its top bit set a huge length, which is refused, instead of a negative
    // one that would pass. Bytes beyond the frame are allowed.
    if (static_cast<std::uint32_t>(count - 4) < length)
        throw Platform::ArgumentException("Incomplete message detected");
    if (length == 0)
        return std::make_shared<KeepAliveMessage>();

    // From here on only the frame's own bytes count: the payload is what the
    // prefix says, not what the buffer happens to hold after it.
    const int payload = static_cast<int>(length) - 1;
    // A nonzero length guarantees that the id byte exists. With a prefix of 5, the id is at offset
    // + 4 and a payload of 4 bytes starts at offset + 5.
    const std::uint8_t id = buffer[static_cast<std::size_t>(offset) + 4];
    if (id == ExtensionMessage::MessageId)
        return ExtensionMessage::DecodeExtensionMessage(buffer, offset + 5, payload, manager);
    const CreateMessage* creator = Registry().Find(id);
    if (creator == nullptr)
        throw Common::ProtocolException("Unknown message received");
    // A new object is made for each frame, so concurrent decodes share only the creator, which
    // must itself be callable from several threads.
    auto message = (*creator)(manager);
    message->Decode(buffer, offset + 5, payload);
    return message;
}

// Catches a ByteLength that disagrees with its encoder, which would otherwise send a wrong length
// prefix and make the receiver lose the frame boundaries.
int PeerMessage::CheckWritten(int written) const {
    if (written != ByteLength())
        ThrowEncodedIncorrectly();
    return written;
}

void PeerMessage::ThrowEncodedIncorrectly() {
    throw Common::MessageException("Message encoded incorrectly. Incorrect number of bytes written");
}

// The range is checked before the size, so a caller that passes may read exactly the expected
// bytes at offset without further checks.
void PeerMessage::CheckPayload(std::span<const std::uint8_t> buffer, int offset, int length, int expected,
                               const char* name) {
    CheckRange(buffer.size(), offset, length);
    if (length != expected)
        throw Common::MessageException(std::string(name) + " payload of " + std::to_string(length) +
                                       " bytes (expected " + std::to_string(expected) + ")");
}

// The prefix does not count its own 4 bytes: a ByteLength of 9 gives a prefix of 5. The returned 5
// is where the payload starts relative to offset.
int PeerMessage::WriteHeader(std::span<std::uint8_t> buffer, int offset, std::uint8_t id) const {
    std::uint8_t* p = buffer.data() + offset;
    Store32(p, static_cast<std::uint32_t>(ByteLength() - 4));
    p[4] = id;
    return 5;
}

} // namespace Kelvane::Client::Messages
