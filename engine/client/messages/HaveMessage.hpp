// The peer wire have message (id 4): the sender now has one more verified
// piece. The index is carried as received; the handler checks it against the
// peer's bitfield before it uses it.
#pragma once

#include "engine/client/messages/PeerMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class HaveMessage : public PeerMessage {
public:
    static constexpr std::uint8_t MessageId = 4;

    HaveMessage() = default;
    explicit HaveMessage(int pieceIndex) : PieceIndex(pieceIndex) {}

    int PieceIndex = 0;

    // 9: prefix 5, id, index.
    int ByteLength() const override { return 9; }
    // A payload of exactly 4 bytes.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // "HaveMessage  Index 7"; equal with the same index.
    std::string ToString() const override;
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override { return static_cast<std::size_t>(PieceIndex); }
};

} // namespace Kelvane::Client::Messages
