// The shared shape of the fast extension's messages that name one piece:
// suggest-piece (13) and allowed-fast (17). The index is carried as
// received; the handlers check it. The concrete classes add only their id and
// their text.
#pragma once

#include "engine/client/messages/IFastPeerMessage.hpp"
#include "engine/client/messages/PeerMessage.hpp"

#include <cstdint>

namespace Kelvane::Client::Messages {

class PieceIndexMessage : public PeerMessage, public IFastPeerMessage {
public:
    int PieceIndex = 0;

    // 9: prefix 5, id, index.
    int ByteLength() const override { return 9; }
    // A payload of exactly 4 bytes.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // Equal to a message of the same kind with the same index.
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override { return static_cast<std::size_t>(PieceIndex); }

protected:
    // name is used in decoding errors.
    PieceIndexMessage(std::uint8_t messageId, const char* name, int pieceIndex = 0)
        : PieceIndex(pieceIndex), messageId_(messageId), name_(name) {}

private:
    std::uint8_t messageId_;
    const char* name_;
};

} // namespace Kelvane::Client::Messages
