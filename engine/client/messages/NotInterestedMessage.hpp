// The peer wire not-interested message (id 3): the sender wants nothing
// the receiver has.
#pragma once

#include "engine/client/messages/PeerMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class NotInterestedMessage : public PeerMessage {
public:
    static constexpr std::uint8_t MessageId = 3;

    NotInterestedMessage() = default;

    // 5: the prefix 1 and the id.
    int ByteLength() const override { return 5; }
    // The payload must be empty.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // "NotInterestedMessage"; equal to any NotInterestedMessage.
    std::string ToString() const override { return "NotInterestedMessage"; }
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;
};

} // namespace Kelvane::Client::Messages
