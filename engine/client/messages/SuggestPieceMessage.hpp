// The fast extension's suggest-piece (id 13): the sender advises fetching
// one piece. This client never sends it; received suggestions are kept.
#pragma once

#include "engine/client/messages/IFastPeerMessage.hpp"
#include "engine/client/messages/PeerMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class SuggestPieceMessage : public PeerMessage, public IFastPeerMessage {
public:
    static constexpr std::uint8_t MessageId = 13;

    SuggestPieceMessage() = default;
    explicit SuggestPieceMessage(int pieceIndex) : PieceIndex(pieceIndex) {}

    int PieceIndex = 0;

    // 9: prefix 5, id, index.
    int ByteLength() const override { return messageLength_ + 4; }
    // A payload of exactly 4 bytes.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // "Suggest Piece Index: 5"; equal with the same index.
    std::string ToString() const override;
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override { return static_cast<std::size_t>(PieceIndex); }

private:
    int messageLength_ = 5;
};

} // namespace Kelvane::Client::Messages
