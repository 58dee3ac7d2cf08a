#include "engine/client/PeerExchangeManager.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/encryption/EncryptionTypes.hpp"
#include "engine/client/messages/PeerExchangeMessage.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "platform/Exceptions.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

namespace Kelvane::Client {

namespace {

// Appends the compact entries of the peers that have one (IPv4 peers) until
// the limit; returns how many of the list it looked at, taken or skipped.
std::size_t WritePeers(const std::vector<std::shared_ptr<Peer>>& peers, std::size_t limit,
                       std::vector<std::uint8_t>& compact, std::vector<std::uint8_t>* flags) {
    std::size_t used = 0;
    std::size_t written = 0;
    std::uint8_t entry[6];
    for (; used < peers.size() && written < limit; ++used) {
        const auto& peer = *peers[used];
        try {
            peer.WriteCompact(entry, 0);
        } catch (const std::exception&) {
            continue; // IPv6 and web seeds have no compact IPv4 form
        }
        compact.insert(compact.end(), entry, entry + 6);
        if (flags) {
            std::uint8_t flag = 0;
            using Encryption::EncryptionTypes;
            if ((peer.AllowedEncryption & (EncryptionTypes::RC4Header | EncryptionTypes::RC4Full)) !=
                EncryptionTypes::None)
                flag |= 0x01;
            if (peer.IsSeeder)
                flag |= 0x02;
            flags->push_back(flag);
        }
        ++written;
    }
    return used;
}

} // namespace

std::shared_ptr<PeerExchangeManager>
PeerExchangeManager::Create(const std::shared_ptr<TorrentManager>& manager,
                            const std::shared_ptr<PeerId>& id) {
    if (!manager)
        throw Platform::ArgumentNullException("manager");
    if (!id)
        throw Platform::ArgumentNullException("id");
    std::shared_ptr<PeerExchangeManager> pex(new PeerExchangeManager(manager, id));
    std::weak_ptr<PeerExchangeManager> weak = pex;
    pex->subscription_ = manager->PeerFound.Subscribe([weak](const std::shared_ptr<Peer>& peer) {
        auto self = weak.lock();
        if (self && !self->disposed_ && peer)
            self->addedPeers_.push_back(peer);
    });
    MainLoop::EngineLoop().QueueTimeout(std::chrono::minutes(1), [weak] {
        auto self = weak.lock();
        if (!self || self->disposed_)
            return false;
        try {
            self->OnTick();
        } catch (const std::exception&) {
            return false; // the peer no longer takes the messages it announced
        }
        return true;
    });
    return pex;
}

PeerExchangeManager::PeerExchangeManager(std::weak_ptr<TorrentManager> manager, std::weak_ptr<PeerId> id)
    : manager_(std::move(manager)), id_(std::move(id)) {}

PeerExchangeManager::~PeerExchangeManager() {
    Unsubscribe();
}

void PeerExchangeManager::Dispose() {
    disposed_ = true;
    Unsubscribe();
}

void PeerExchangeManager::Unsubscribe() {
    if (!subscription_)
        return;
    if (auto manager = manager_.lock())
        manager->PeerFound.Unsubscribe(*subscription_);
    subscription_.reset();
}

void PeerExchangeManager::OnTick() {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    auto manager = manager_.lock();
    auto id = id_.lock();
    if (!manager || !id || !id->Connection || !manager->Settings()->PeerExchangeEnabled.load())
        return;

    std::vector<std::uint8_t> added;
    std::vector<std::uint8_t> addedDotF;
    std::vector<std::uint8_t> dropped;
    const std::size_t usedAdded = WritePeers(addedPeers_, MaxPeers, added, &addedDotF);
    addedPeers_.erase(addedPeers_.begin(), addedPeers_.begin() + static_cast<std::ptrdiff_t>(usedAdded));
    const std::size_t usedDropped = WritePeers(droppedPeers_, MaxPeers - added.size() / 6, dropped, nullptr);
    droppedPeers_.erase(droppedPeers_.begin(),
                        droppedPeers_.begin() + static_cast<std::ptrdiff_t>(usedDropped));

    id->Enqueue(std::make_shared<Messages::PeerExchangeMessage>(*id, added, addedDotF, dropped));
}

} // namespace Kelvane::Client
