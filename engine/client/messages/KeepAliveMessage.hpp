// The keep-alive: a frame of length 0, with no id and no payload. Sent after
// 90 s of silence so that the peer does not drop the connection; framing makes
// one for every empty frame received, so it is not in the id registry.
#pragma once

#include "engine/client/messages/PeerMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class KeepAliveMessage : public PeerMessage {
public:
    KeepAliveMessage() = default;

    // 4: the four zero bytes of the prefix.
    int ByteLength() const override { return 4; }
    // There is no payload: length must be 0.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // "KeepAliveMessage"; equal to any KeepAliveMessage.
    std::string ToString() const override { return "KeepAliveMessage"; }
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;
};

} // namespace Kelvane::Client::Messages
