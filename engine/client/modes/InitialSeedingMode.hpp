// Initial seeding (super-seeding) of a complete torrent the swarm does not
// have yet: instead of announcing every piece, the torrent pretends to have
// none and hands out a few rare pieces at a time to single peers with Have
// messages, watching through the other peers' Haves whether they are passed
// on (InitialSeedingStrategy, installed as the torrent's choke reviewer).
// Once every piece has been seen in the swarm, the real bit field goes to
// every peer and the torrent seeds as usual in DownloadMode.
//
// Entered by TorrentManager::Start for a complete torrent whose settings ask
// for it (TorrentSettings::InitialSeedingEnabled). State: Seeding. Engine
// loop only.
#pragma once

#include "engine/client/modes/Mode.hpp"

#include <memory>

namespace Kelvane::Client {

class InitialSeedingStrategy;

class InitialSeedingMode : public Mode {
public:
    explicit InitialSeedingMode(std::weak_ptr<TorrentManager> manager);

    Common::TorrentState State() const override { return Common::TorrentState::Seeding; }
    void HandleNotInterestedMessage(const std::shared_ptr<PeerId>& id,
                                    const std::shared_ptr<Messages::NotInterestedMessage>& message) override;
    void HandleRequestMessage(const std::shared_ptr<PeerId>& id,
                              const std::shared_ptr<Messages::RequestMessage>& message) override;
    void HandleHaveMessage(const std::shared_ptr<PeerId>& id,
                           const std::shared_ptr<Messages::HaveMessage>& message) override;
    void HandlePeerConnected(const std::shared_ptr<PeerId>& id, Direction direction) override;
    void HandlePeerDisconnected(const std::shared_ptr<PeerId>& id) override;
    // HaveNone to a fast peer, an all-clear bit field to any other.
    void SendBitfield(const std::shared_ptr<PeerId>& id, Messages::MessageBundle& bundle) override;
    // The base upkeep (whose review hands pieces out); once the swarm has
    // every piece, the real bit field to everyone and DownloadMode.
    void Tick(int counter) override;

    const std::shared_ptr<InitialSeedingStrategy>& Strategy() const { return strategy_; }

private:
    std::shared_ptr<Common::BitField> zeroBitfield_;
    std::shared_ptr<InitialSeedingStrategy> strategy_;
};

} // namespace Kelvane::Client
