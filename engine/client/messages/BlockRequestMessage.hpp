// The shared shape of the messages that name one block: request (6), cancel
// (8) and the fast extension's reject-request (16). Each carries a piece
// index, an offset in the piece and a length, as received; the handlers check
// them before acting. The concrete classes add only their id and their text.
#pragma once

#include "engine/client/messages/PeerMessage.hpp"

#include <cstdint>

namespace Kelvane::Client::Messages {

class BlockRequestMessage : public PeerMessage {
public:
    int StartOffset = 0;
    int PieceIndex = 0;
    int RequestLength = 0;

    // 17: prefix 13, id, index, offset, length.
    int ByteLength() const override { return 17; }
    // A payload of exactly 12 bytes.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // Equal to a message of the same kind with the same three values.
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;

protected:
    // name is used in decoding errors; fastPeer makes encoding and decoding
    // depend on the engine's support of the fast extension.
    BlockRequestMessage(std::uint8_t messageId, const char* name, bool fastPeer, int pieceIndex = 0,
                        int startOffset = 0, int requestLength = 0)
        : StartOffset(startOffset), PieceIndex(pieceIndex), RequestLength(requestLength),
          messageId_(messageId), name_(name), fastPeer_(fastPeer) {}

private:
    std::uint8_t messageId_;
    const char* name_;
    bool fastPeer_;
};

} // namespace Kelvane::Client::Messages
