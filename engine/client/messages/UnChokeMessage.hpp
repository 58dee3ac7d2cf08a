// The peer wire unchoke (id 1): the sender now serves requests.
#pragma once

#include "engine/client/messages/PeerMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class UnChokeMessage : public PeerMessage {
public:
    static constexpr std::uint8_t MessageId = 1;

    UnChokeMessage() = default;

    // 5: the prefix 1 and the id.
    int ByteLength() const override { return 5; }
    // The payload must be empty.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // "UnChokeMessage"; equal to any UnChokeMessage.
    std::string ToString() const override { return "UnChokeMessage"; }
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;
};

} // namespace Kelvane::Client::Messages
