#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/ISendQueue.hpp"

#include "engine/client/TorrentManager.hpp"
#include "engine/client/connections/IConnection.hpp"
#include "engine/client/encryption/PlainTextEncryption.hpp"
#include "engine/client/messages/PeerMessage.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/Exceptions.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace Kelvane::Client {

PeerId::PeerId(std::shared_ptr<Kelvane::Client::Peer> peer,
               std::shared_ptr<Kelvane::Client::TorrentManager> manager)
    : LastBlockReceived(Clock::now()), LastMessageReceived(LastBlockReceived),
      LastMessageSent(LastBlockReceived), Decryptor(std::make_shared<Encryption::PlainTextEncryption>()),
      Encryptor(std::make_shared<Encryption::PlainTextEncryption>()),
      Monitor(std::make_shared<ConnectionMonitor>(12)), Peer(std::move(peer)) {
    if (!Peer)
        throw Platform::ArgumentNullException("peer");
    SetTorrentManager(std::move(manager));
}

PeerId::~PeerId() {
    // A connection nobody cleaned up (a refused incoming peer, a failed set-up)
    // must not keep its socket open once its peer is gone.
    if (Connection)
        Connection->Dispose();
}

void PeerId::BlockDelivered() {
    ++blocksThisTick_;
    if (maxPendingRequests_ < RequestCeiling())
        ++maxPendingRequests_;
}

void PeerId::SizePipeline() {
    // The busier of two ticks: a peer that sends in pulses may leave a tick empty.
    const int delivered = std::max(blocksThisTick_, blocksLastTick_);
    blocksLastTick_ = blocksThisTick_;
    blocksThisTick_ = 0;
    // Two seconds of delivery (a tick is half a second): room for a pipeline
    // that doubles every round trip while the measure lags a tick behind. A
    // stall lowers it by half a tick, not at once.
    deliveryCeiling_ = std::max({MinRequestCeiling, 4 * delivered, deliveryCeiling_ / 2});
    maxPendingRequests_ = std::max(2, std::min(maxPendingRequests_, RequestCeiling()));
}

void PeerId::SetTorrentManager(std::shared_ptr<Kelvane::Client::TorrentManager> manager) {
    manager_ = manager;
    if (!manager)
        return;
    engine_ = manager->Engine();
    if (const auto& torrent = manager->Torrent())
        bitField_ = std::make_shared<Common::BitField>(torrent->Pieces().Count());
}

const std::string& PeerId::PeerID() const {
    return Peer->PeerId;
}

const Platform::Uri& PeerId::Uri() const {
    return Peer->ConnectionUri;
}

bool PeerId::IsSeeder() const {
    if (bitField_)
        return bitField_->AllTrue();
    return Peer->IsSeeder;
}

void PeerId::Enqueue(std::shared_ptr<Messages::PeerMessage> message) {
    SendQueue.push_back(std::move(message));
    if (processingQueue_)
        return;
    if (sendQueue_.expired())
        return; // the connection manager starts the queue once it adopts the connection
    processingQueue_ = true;
    // After the current loop task: what it queues after this message (a run
    // of requests, say) leaves in the same send.
    MainLoop::EngineLoop().QueueTask([queue = sendQueue_, self = shared_from_this()] {
        if (auto sender = queue.lock())
            sender->ProcessQueue(self);
    });
}

void PeerId::InsertMessage(std::shared_ptr<Messages::PeerMessage> message, int index) {
    if (index < 0)
        throw Platform::ArgumentException("The index must not be negative", "index");
    if (SendQueue.empty() || static_cast<std::size_t>(index) >= SendQueue.size()) {
        Enqueue(std::move(message));
        return;
    }
    SendQueue.insert(SendQueue.begin() + index, std::move(message));
}

bool PeerId::Equals(const PeerId& other) const {
    return Peer->Equals(*other.Peer);
}

std::size_t PeerId::GetHashCode() const {
    return std::hash<Platform::Uri>()(Peer->ConnectionUri);
}

std::string PeerId::ToString() const {
    return Peer->ConnectionUri.ToString();
}

} // namespace Kelvane::Client
