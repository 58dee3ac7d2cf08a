// The mode of a torrent added from a magnet link: it has an info hash and
// trackers but no info dictionary. The dictionary is fetched from connected
// peers over ut_metadata, one 16 KiB piece at a time and one request out at a
// time, checked against the info hash, written as a .torrent built around it
// (to TorrentManager::TorrentSave()), and handed to the manager, which then
// hash-checks and downloads as usual.
//
// Peers are not trusted: the first size a peer offers (above 0, at most
// ExtendedHandshakeMessage::MaxMetadataSize) is kept and offers of another
// size are ignored, so peers that disagree cannot reset each other's
// progress; a data message must carry exactly the bytes of a piece inside
// that size (else its sender is closed); a request that is rejected or not
// answered within RequestTimeout goes to the next ut_metadata peer. A
// dictionary that does not hash to the info hash, or does not load as a
// torrent, is fetched again from the start.
//
// Engine loop only, like every mode.
#pragma once

#include "engine/client/modes/Mode.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Kelvane::Common {
class BitField;
}

namespace Kelvane::Client {

class MetadataMode : public Mode {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds RequestTimeout{10};

    // savePath: where the .torrent is written once the metadata is known.
    MetadataMode(std::weak_ptr<TorrentManager> manager, std::string savePath);

    Common::TorrentState State() const override { return Common::TorrentState::Metadata; }
    bool CanHashCheck() const override { return true; }

    void HandleLtMetadataMessage(const std::shared_ptr<PeerId>& id,
                                 const std::shared_ptr<Messages::LTMetadata>& message) override;
    void HandleExtendedHandshakeMessage(
        const std::shared_ptr<PeerId>& id,
        const std::shared_ptr<Messages::ExtendedHandshakeMessage>& message) override;
    // The base upkeep, then a request to the next peer once the current one
    // has had its time.
    void Tick(int counter) override;

    // Nothing to say or hear about pieces before the torrent is known.
    void HandlePeerExchangeMessage(const std::shared_ptr<PeerId>&,
                                   const std::shared_ptr<Messages::PeerExchangeMessage>&) override {}
    void HandleAllowedFastMessage(const std::shared_ptr<PeerId>&,
                                  const std::shared_ptr<Messages::AllowedFastMessage>&) override {}
    void HandleHaveNoneMessage(const std::shared_ptr<PeerId>&,
                               const std::shared_ptr<Messages::HaveNoneMessage>&) override {}
    void HandleHaveAllMessage(const std::shared_ptr<PeerId>&,
                              const std::shared_ptr<Messages::HaveAllMessage>&) override {}
    void HandleInterestedMessage(const std::shared_ptr<PeerId>&,
                                 const std::shared_ptr<Messages::InterestedMessage>&) override {}
    void HandleHaveMessage(const std::shared_ptr<PeerId>&,
                           const std::shared_ptr<Messages::HaveMessage>&) override {}
    void SendBitfield(const std::shared_ptr<PeerId>&, Messages::MessageBundle&) override {}
    void SetAmInterestedStatus(const std::shared_ptr<PeerId>&, bool) override {}

    // The .torrent made around a fetched info dictionary (its bytes kept as
    // they are, so the info hash stays): "announce-list" from the manager's
    // tiers when there are any, "comment" "PreserveAnnounceUrlsOrder" when the
    // magnet link asks for it, "created by" "Halvorn", "info".
    static std::vector<std::uint8_t> BuildTorrent(std::span<const std::uint8_t> info,
                                                  TorrentManager& manager);
    // Writes the bytes whole to a temporary name in the same folder, flushes
    // them and renames the file into place: a crash leaves the old file or
    // the new one, never half of one. Throws on failure (the temporary is removed).
    static void WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes);

    // For tests: the size being fetched (0: none yet), pieces received.
    int MetadataSize() const { return static_cast<int>(metadata_.size()); }
    const std::shared_ptr<Common::BitField>& ReceivedPieces() const { return received_; }
    std::shared_ptr<PeerId> CurrentPeer() const { return currentId_.lock(); }

private:
    // The lowest missing piece to this peer, when one is missing.
    void RequestNextPiece(const std::shared_ptr<PeerId>& id);
    // The next ut_metadata peer after the current one, wrapping round.
    void NextPeer(TorrentManager& manager);
    // Every piece is in: check, build, write, switch over.
    void MetadataComplete();
    void SwitchToRegular(TorrentManager& manager, std::shared_ptr<Common::Torrent> torrent);

    std::string savePath_;
    std::vector<std::uint8_t> metadata_;
    std::shared_ptr<Common::BitField> received_;
    std::weak_ptr<PeerId> currentId_;
    Clock::time_point requestTimeout_{Clock::time_point::min()};
    // The torrent is built (or its write failed): nothing more is taken.
    bool finished_ = false;
};

} // namespace Kelvane::Client
