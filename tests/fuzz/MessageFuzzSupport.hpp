// What the message targets share: the torrents a frame is decoded for (none,
// a torrent of 77 pieces, one still fetching its metadata), and the check
// that a decoded message encodes to exactly its length and that the encoding
// decodes to a message that encodes the same.
#pragma once

#include "tests/fuzz/FuzzTarget.hpp"

#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/messages/PeerMessage.hpp"
#include "engine/common/InfoHash.hpp"
#include "engine/common/RawTrackerTierList.hpp"
#include "engine/common/Torrent.hpp"

#include <array>
#include <memory>
#include <string>

namespace Kelvane::Fuzz {

inline std::shared_ptr<Client::TorrentManager> ManagerFor(std::uint8_t selector) {
    static const auto withTorrent = [] {
        constexpr int Pieces = 77;
        const std::string info = "d6:lengthi" + std::to_string(Pieces * 16384 - 100) +
                                 "e4:name4:fuzz12:piece lengthi16384e6:pieces" + std::to_string(Pieces * 20) +
                                 ":" + std::string(Pieces * 20, 'h') + "e";
        const std::string text = "d4:info" + info + "e";
        auto torrent = Common::Torrent::Load(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        return Client::TorrentManager::Create(torrent, "/nonexistent/fuzz",
                                              std::make_shared<Client::TorrentSettings>());
    }();
    static const auto fetchingMetadata = [] {
        std::array<std::uint8_t, 20> hash{};
        hash.fill(7);
        return Client::TorrentManager::Create(Common::InfoHash(hash), "/nonexistent/fuzz",
                                              std::make_shared<Client::TorrentSettings>(), "",
                                              Common::RawTrackerTierList());
    }();
    switch (selector % 3) {
    case 1:
        return withTorrent;
    case 2:
        return fetchingMetadata;
    default:
        return nullptr;
    }
}

inline std::vector<std::uint8_t> EncodeMessage(const Client::Messages::PeerMessage& message) {
    const int length = message.ByteLength();
    FUZZ_CHECK(length >= 4);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    FUZZ_CHECK(message.Encode(bytes, 0) == length);
    return bytes;
}

// A decoded message encodes; what it encodes to is decoded for the same
// torrent and encodes to the same bytes.
inline void CheckRoundTrip(const Client::Messages::PeerMessage& message,
                           const std::shared_ptr<Client::TorrentManager>& manager) {
    (void)message.ToString();
    const auto encoded = EncodeMessage(message);
    const auto again =
        Client::Messages::PeerMessage::DecodeMessage(encoded, 0, static_cast<int>(encoded.size()), manager);
    FUZZ_CHECK(EncodeMessage(*again) == encoded);
}

} // namespace Kelvane::Fuzz
