// The peer wire choke (id 0): the sender will not serve requests until it
// unchokes. A peer without the fast extension drops its pending requests.
#pragma once

#include "engine/client/messages/PeerMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class ChokeMessage : public PeerMessage {
public:
    static constexpr std::uint8_t MessageId = 0;

    ChokeMessage() = default;

    // 5: the prefix 1 and the id.
    int ByteLength() const override { return 5; }
    // The payload must be empty.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // "ChokeMessage"; equal to any ChokeMessage.
    std::string ToString() const override { return "ChokeMessage"; }
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;
};

} // namespace Kelvane::Client::Messages
