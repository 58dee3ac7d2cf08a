// The connect answer: the connection id the announces must carry.
#pragma once

#include "engine/client/tracker/UdpTrackerMessage.hpp"

namespace Kelvane::Client::Messages::UdpTracker {

// Holds a connection id under action 0, the same action the connect request uses. The fixed 16
// bytes are two 32-bit integers, action and transaction id, plus the 64-bit connection id. A
// default-constructed message starts with both ids at 0.
class ConnectResponseMessage final : public UdpTrackerMessage {
public:
    ConnectResponseMessage() : UdpTrackerMessage(0, 0) {}
    ConnectResponseMessage(std::int32_t transactionId, std::int64_t connectionId)
        : UdpTrackerMessage(0, transactionId), connectionId_(connectionId) {}

    std::int64_t ConnectionId() const { return connectionId_; }

    int ByteLength() const override { return 16; }
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

private:
    std::int64_t connectionId_ = 0;
};

} // namespace Kelvane::Client::Messages::UdpTracker
