// The scrape answer: one record of seeders, completed and leechers per hash.
#pragma once

#include "engine/client/tracker/UdpTrackerMessage.hpp"

#include <vector>

namespace Kelvane::Client::Messages::UdpTracker {

struct ScrapeDetails {
    std::int32_t Seeds = 0;
    std::int32_t Complete = 0;
    std::int32_t Leeches = 0;
};

class ScrapeResponseMessage final : public UdpTrackerMessage {
public:
    ScrapeResponseMessage() : UdpTrackerMessage(2, 0) {}
    ScrapeResponseMessage(std::int32_t transactionId, std::vector<ScrapeDetails> scrapes)
        : UdpTrackerMessage(2, transactionId), scrapes_(std::move(scrapes)) {}

    const std::vector<ScrapeDetails>& Scrapes() const { return scrapes_; }

    int ByteLength() const override { return 8 + 12 * static_cast<int>(scrapes_.size()); }
    // Records from offset 8 while 12 bytes remain.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

private:
    std::vector<ScrapeDetails> scrapes_;
};

} // namespace Kelvane::Client::Messages::UdpTracker
