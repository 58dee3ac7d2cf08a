// The connect request: the magic connection id, action 0 and a transaction id.
#pragma once

#include "engine/client/tracker/UdpTrackerMessage.hpp"

namespace Kelvane::Client::Messages::UdpTracker {

class ConnectMessage final : public UdpTrackerMessage {
public:
    explicit ConnectMessage(std::int32_t transactionId = 0) : UdpTrackerMessage(0, transactionId) {}

    std::int64_t ConnectionId() const { return connectionId_; }

    int ByteLength() const override { return 16; }
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

private:
    std::int64_t connectionId_ = ConnectMagic;
};

} // namespace Kelvane::Client::Messages::UdpTracker
