// The fast extension's have-none (id 15): the sender has no piece; sent in
// place of an empty bitfield to peers that speak the fast extension.
#pragma once

#include "engine/client/messages/IFastPeerMessage.hpp"
#include "engine/client/messages/PeerMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class HaveNoneMessage : public PeerMessage, public IFastPeerMessage {
public:
    static constexpr std::uint8_t MessageId = 15;

    HaveNoneMessage() = default;

    // 5: prefix 1 and the id.
    int ByteLength() const override { return messageLength_ + 4; }
    // The payload must be empty.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // "HaveNoneMessage"; equal to any HaveNoneMessage.
    std::string ToString() const override { return "HaveNoneMessage"; }
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;

private:
    int messageLength_ = 1;
};

} // namespace Kelvane::Client::Messages
