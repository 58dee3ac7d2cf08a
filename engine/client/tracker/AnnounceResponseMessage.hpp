// The announce answer: interval, leechers, seeders and 6-byte peers.
#pragma once

#include "engine/client/tracker/UdpTrackerMessage.hpp"

#include <memory>
#include <vector>

namespace Kelvane::Client {
class Peer;
}

namespace Kelvane::Client::Messages::UdpTracker {

class AnnounceResponseMessage final : public UdpTrackerMessage {
public:
    // More peers than this in one answer are not read: a tracker cannot make
    // us hold thousands of addresses from one datagram.
    static constexpr int MaxPeers = 1000;

    AnnounceResponseMessage() : UdpTrackerMessage(1, 0) {}
    AnnounceResponseMessage(std::int32_t transactionId, std::int32_t interval, std::int32_t leechers,
                            std::int32_t seeders, std::vector<std::shared_ptr<Peer>> peers);

    std::int32_t Interval() const { return interval_; }
    std::int32_t Leechers() const { return leechers_; }
    std::int32_t Seeders() const { return seeders_; }
    const std::vector<std::shared_ptr<Peer>>& Peers() const { return peers_; }

    int ByteLength() const override { return 20 + 6 * static_cast<int>(peers_.size()); }
    // Peers from offset 20 while 6 bytes remain; a shorter tail is ignored.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

private:
    std::int32_t interval_ = 0;
    std::int32_t leechers_ = 0;
    std::int32_t seeders_ = 0;
    std::vector<std::shared_ptr<Peer>> peers_;
};

} // namespace Kelvane::Client::Messages::UdpTracker
