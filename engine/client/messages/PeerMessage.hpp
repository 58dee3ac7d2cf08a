// The base of the peer wire messages, and the registry that turns a received
// frame (4-byte length, 1-byte id, payload) into a message object by its id.
// Extension messages (id 20) are decoded by ExtensionMessage's own registry.
//
// Registered ids: 0 Choke, 1 UnChoke, 2 Interested, 3 NotInterested, 4 Have,
// 5 Bitfield, 6 Request, 7 Piece, 8 Cancel, 9 Port, 13 SuggestPiece,
// 14 HaveAll, 15 HaveNone, 16 RejectRequest, 17 AllowedFast; 20 goes to the
// extension registry. The table is complete before the first decode (filled
// on first use); lookups take no lock.
//
// A frame is decoded from its own length prefix, never from the size of the
// buffer it sits in: a message sees exactly its payload. Decoding runs on I/O
// threads: a creator may read nothing of the manager but what is safe from
// any thread (TorrentManager::BitfieldLength(), State()).
#pragma once

#include "engine/client/messages/Message.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace Kelvane::Client {
class TorrentManager;
}

namespace Kelvane::Client::Messages {

class PeerMessage : public Message {
public:
    // Makes an empty message of one kind for the torrent it is decoded for
    // (which may be null while no torrent is known).
    using CreateMessage =
        std::function<std::shared_ptr<PeerMessage>(const std::shared_ptr<TorrentManager>& manager)>;

    // The largest frame body (id and payload) a peer may send, unless the
    // torrent's bitfield needs more.
    static constexpr std::uint32_t DefaultMaxMessageLength = 65536;
    // The frame limit for a torrent of pieceCount pieces: the larger of 65536
    // and the bitfield message's body ((pieceCount + 7) / 8 + 1).
    static std::uint32_t MaxMessageLength(int pieceCount);

    // Sets (or replaces) the creator of an id; an empty creator is an
    // ArgumentNullException "creator".
    static void Register(std::uint8_t id, CreateMessage creator);

    // Decodes one whole frame at offset, length prefix included; count is the
    // bytes of buffer available from offset. Fewer than 4 bytes:
    // ArgumentException "A message must contain a 4 byte length prefix"; a
    // length field above what follows: ArgumentException "Incomplete message
    // detected"; an id without creator: ProtocolException "Unknown message
    // received"; a payload the message refuses: MessageException. A length of
    // 0 is a KeepAliveMessage.
    static std::shared_ptr<PeerMessage> DecodeMessage(std::span<const std::uint8_t> buffer, int offset,
                                                      int count,
                                                      const std::shared_ptr<TorrentManager>& manager);

protected:
    PeerMessage() = default;

    // The encode check: MessageException "Message encoded incorrectly.
    // Incorrect number of bytes written" unless written equals ByteLength().
    int CheckWritten(int written) const;
    [[noreturn]] static void ThrowEncodedIncorrectly();
    // Encoders check the room for the whole message once, before writing.
    void CheckRoom(std::span<std::uint8_t> buffer, int offset) const {
        CheckRange(buffer.size(), offset, ByteLength());
    }
    // Decoders of fixed-size payloads: the range must lie in the buffer and
    // length must be expected, else a MessageException naming the message.
    static void CheckPayload(std::span<const std::uint8_t> buffer, int offset, int length, int expected,
                             const char* name);
    // Writes a frame header: the length prefix (ByteLength() - 4) and the id.
    // The caller has checked the room.
    int WriteHeader(std::span<std::uint8_t> buffer, int offset, std::uint8_t id) const;
};

} // namespace Kelvane::Client::Messages
