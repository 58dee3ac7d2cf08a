// The scrape request: a connection id and 20-byte info hashes. Part of the
// protocol's family; the engine announces only and never sends one.
#pragma once

#include "engine/client/tracker/UdpTrackerMessage.hpp"

#include <array>
#include <vector>

namespace Kelvane::Client::Messages::UdpTracker {

class ScrapeMessage final : public UdpTrackerMessage {
public:
    using Hash = std::array<std::uint8_t, 20>;

    ScrapeMessage() : UdpTrackerMessage(2, 0) {}
    ScrapeMessage(std::int32_t transactionId, std::int64_t connectionId, std::vector<Hash> infoHashes)
        : UdpTrackerMessage(2, transactionId), connectionId_(connectionId),
          infoHashes_(std::move(infoHashes)) {}

    std::int64_t ConnectionId() const { return connectionId_; }
    const std::vector<Hash>& InfoHashes() const { return infoHashes_; }

    int ByteLength() const override { return 16 + 20 * static_cast<int>(infoHashes_.size()); }
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

private:
    std::int64_t connectionId_ = 0;
    std::vector<Hash> infoHashes_;
};

} // namespace Kelvane::Client::Messages::UdpTracker
