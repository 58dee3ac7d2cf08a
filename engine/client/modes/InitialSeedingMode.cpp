/*
 * Feeds what peers do into an InitialSeedingStrategy and ends the mode once that strategy has seen
 * the whole torrent in the swarm. The strategy object is shared: the manager holds it as choke
 * reviewer, while the handlers here report arrivals, requests, Haves and lost interest to it after
 * the base handler has run. Tick then tests the swarm bit field that those reports and the reviews
 * fill in.
 */
#include "engine/client/modes/InitialSeedingMode.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/messages/BitfieldMessage.hpp"
#include "engine/client/messages/HaveAllMessage.hpp"
#include "engine/client/messages/HaveMessage.hpp"
#include "engine/client/messages/HaveNoneMessage.hpp"
#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/messages/RequestMessage.hpp"
#include "engine/client/modes/DownloadMode.hpp"
#include "engine/client/modes/InitialSeedingStrategy.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Torrent.hpp"

namespace Kelvane::Client {

InitialSeedingMode::InitialSeedingMode(std::weak_ptr<TorrentManager> manager) : Mode(manager) {
    auto owner = manager.lock();
    // Without a torrent there is no piece count, so a one-bit field stands in; the strategy falls
    // back to the same length.
    const int count = owner && owner->Torrent() ? owner->Torrent()->Pieces().Count() : 1;
    zeroBitfield_ = std::make_shared<Common::BitField>(count);
    strategy_ = std::make_shared<InitialSeedingStrategy>(manager);
    if (owner)
        owner->SetChokeReviewer(strategy_);
}

void InitialSeedingMode::SendBitfield(const std::shared_ptr<PeerId>& id, Messages::MessageBundle& bundle) {
    if (id->SupportsFastPeer())
        bundle.Messages.push_back(std::make_shared<Messages::HaveNoneMessage>());
    else
        bundle.Messages.push_back(std::make_shared<Messages::BitfieldMessage>(zeroBitfield_));
}

void InitialSeedingMode::HandlePeerConnected(const std::shared_ptr<PeerId>& id, Direction direction) {
    Mode::HandlePeerConnected(id, direction);
    strategy_->AddPeer(id);
}

void InitialSeedingMode::HandlePeerDisconnected(const std::shared_ptr<PeerId>& id) {
    // This also takes back the pieces the peer was still holding, which frees them for other
    // peers.
    strategy_->RemovePeer(id);
}

void InitialSeedingMode::HandleNotInterestedMessage(
    const std::shared_ptr<PeerId>& id, const std::shared_ptr<Messages::NotInterestedMessage>& message) {
    Mode::HandleNotInterestedMessage(id, message);
    strategy_->OnPeerNotInterested(id);
}

void InitialSeedingMode::HandleRequestMessage(const std::shared_ptr<PeerId>& id,
                                              const std::shared_ptr<Messages::RequestMessage>& message) {
    Mode::HandleRequestMessage(id, message);
    strategy_->OnBlockRequested(id, message->PieceIndex);
}

void InitialSeedingMode::HandleHaveMessage(const std::shared_ptr<PeerId>& id,
                                           const std::shared_ptr<Messages::HaveMessage>& message) {
    Mode::HandleHaveMessage(id, message);
    strategy_->OnPeerHave(id, message->PieceIndex);
}

void InitialSeedingMode::Tick(int counter) {
    Mode::Tick(counter);
    auto manager = Manager();
    // The base tick may have switched the mode already; going on would replace that newer mode
    // with DownloadMode.
    if (!manager || !IsCurrentMode() || !strategy_->SwarmBitfield()->AllTrue())
        return;
    // The swarm has every piece: the real bit field, one message object for all.
    auto bitfield = std::make_shared<Messages::BitfieldMessage>(manager->Bitfield());
    auto haveAll = std::make_shared<Messages::HaveAllMessage>();
    // HaveAll claims every piece, so it is allowed only when our own bit field is full. Otherwise
    // even a fast peer gets the bit field, which shows the gaps.
    const bool complete = manager->Bitfield()->AllTrue();
    for (const auto& id : manager->Peers().ConnectedPeers) {
        if (!id->Connection)
            continue;
        if (id->SupportsFastPeer() && ClientEngine::SupportsFastPeer && complete)
            id->Enqueue(haveAll);
        else
            id->Enqueue(bitfield);
    }
    // This comes last, after the true state is queued for the connected peers, since the switch
    // takes the manager away from this mode.
    manager->SetMode(std::make_shared<DownloadMode>(manager));
}

} // namespace Kelvane::Client
