// The peer wire piece message (id 7): one block of data, by piece index and
// offset in the piece. Sending: the message is queued without data; the send
// path reads the block from disk straight into the bytes it sends (Data stays
// empty; Encode is for a block that holds its data). Receiving:
// the block is copied out of the frame into a pooled buffer of its own, which
// the receiver keeps until the block is written and then lets go.
#pragma once

#include "engine/client/messages/PeerMessage.hpp"
#include "engine/client/runtime/PooledBuffer.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class PieceMessage : public PeerMessage {
public:
    static constexpr std::uint8_t MessageId = 7;
    // The largest block this client serves: 64 KiB and a margin, as the
    // request check allows.
    static constexpr int MaxBlockLength = 65536 + 64;

    PieceMessage() = default;
    // A block to send; Data stays empty until the send path fills it. A block
    // length below 0 or above MaxBlockLength is an ArgumentOutOfRangeException
    // "blockLength".
    PieceMessage(int pieceIndex, int startOffset, int blockLength);

    // Where the block started in the buffer it was decoded from.
    int DataOffset = 0;
    int PieceIndex = 0;
    int StartOffset = 0;
    int RequestLength = 0;
    // The block, in its first RequestLength bytes (the buffer may be longer).
    PooledBuffer Data;

    // HeaderLength + RequestLength.
    int ByteLength() const override { return HeaderLength + RequestLength; }
    // At least 8 bytes: index and offset, then the block (which may be empty).
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    // Data must hold RequestLength bytes, else a MessageException.
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;
    // The bytes before the block: length prefix, id, index and offset.
    static constexpr int HeaderLength = 13;
    // Writes them at offset (the block goes right behind); returns HeaderLength.
    int EncodeHeader(std::span<std::uint8_t> buffer, int offset) const;

    // "PieceMessage  Index 3 Offset 0 Length 16384"; equal with the same index,
    // offset and length.
    std::string ToString() const override;
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;
};

} // namespace Kelvane::Client::Messages
