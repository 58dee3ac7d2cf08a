// The peer wire port message (id 9): the UDP port of the sender's DHT node.
#pragma once

#include "engine/client/messages/PeerMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class PortMessage : public PeerMessage {
public:
    static constexpr std::uint8_t MessageId = 9;

    PortMessage() = default;
    explicit PortMessage(std::uint16_t port) : Port(port) {}

    std::uint16_t Port = 0;

    // 7: prefix 3, id, port.
    int ByteLength() const override { return 7; }
    // A payload of exactly 2 bytes.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // "PortMessage  Port 6881"; equal with the same port.
    std::string ToString() const override;
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override { return Port; }
};

} // namespace Kelvane::Client::Messages
