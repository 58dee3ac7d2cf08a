// The announce request (98 bytes): connection id, the torrent, our peer id,
// the counters, the event in the protocol's numbering, a key and the port.
#pragma once

#include "engine/client/tracker/AnnounceRequest.hpp"
#include "engine/client/tracker/UdpTrackerMessage.hpp"

#include <array>
#include <string>

namespace Kelvane::Client::Messages::UdpTracker {

class AnnounceMessage final : public UdpTrackerMessage {
public:
    AnnounceMessage() : UdpTrackerMessage(1, 0) {}
    // The request's IPv4 address is not sent (0): trackers take the sender's.
    AnnounceMessage(std::int32_t transactionId, std::int64_t connectionId,
                    const Client::Tracker::AnnounceRequest& request, std::int32_t key);

    // None 0, Completed 1, Started 2, Stopped 3.
    static std::int32_t EventNumber(Client::Tracker::TorrentEvent clientEvent);

    std::int64_t ConnectionId() const { return connectionId_; }
    const std::array<std::uint8_t, 20>& InfoHash() const { return infoHash_; }
    const std::string& PeerId() const { return peerId_; }
    std::int64_t Downloaded() const { return downloaded_; }
    std::int64_t Left() const { return left_; }
    std::int64_t Uploaded() const { return uploaded_; }
    std::int32_t Event() const { return event_; }
    std::int32_t Key() const { return key_; }
    std::int32_t NumWanted() const { return numWanted_; }
    std::uint16_t Port() const { return port_; }

    int ByteLength() const override { return 98; }
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

private:
    std::int64_t connectionId_ = 0;
    std::array<std::uint8_t, 20> infoHash_{};
    std::string peerId_ = std::string(20, '\0');
    std::int64_t downloaded_ = 0;
    std::int64_t left_ = 0;
    std::int64_t uploaded_ = 0;
    std::int32_t event_ = 0;
    std::int32_t ip_ = 0;
    std::int32_t key_ = 0;
    std::int32_t numWanted_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace Kelvane::Client::Messages::UdpTracker
