#include "engine/client/PeerExchangeManager.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/encryption/EncryptionTypes.hpp"
#include "engine/client/messages/PeerExchangeMessage.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "platform/Exceptions.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <utility>

namespace Kelvane::Client {

namespace {

// A peer's six-byte compact entry, and the same bytes as one number for the
// set of addresses a receiver was sent; false for IPv6 peers and web seeds,
// which have no compact IPv4 form.
bool CompactEntry(const Peer& peer, std::uint8_t (&entry)[6], std::uint64_t& key) {
    try {
        peer.WriteCompact(entry, 0);
    } catch (const std::exception&) {
        return false;
    }
    key = 0;
    for (const auto byte : entry)
        key = key << 8 | byte;
    return true;
}

// Appends the compact entries of the peers that have one (IPv4 peers) until
// the limit, each address once per receiver (announced, when given, holds what
// it was sent); returns how many of the list it looked at, taken or skipped.
std::size_t WritePeers(const std::vector<std::shared_ptr<Peer>>& peers, std::size_t limit,
                       std::vector<std::uint8_t>& compact, std::vector<std::uint8_t>* flags,
                       std::set<std::uint64_t>* announced) {
    std::size_t used = 0;
    std::size_t written = 0;
    std::uint8_t entry[6];
    std::uint64_t key = 0;
    for (; used < peers.size() && written < limit; ++used) {
        const auto& peer = *peers[used];
        if (!CompactEntry(peer, entry, key) || (announced && !announced->insert(key).second))
            continue;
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
    // The peers already connected go out at once: a peer that has just come
    // to a seed finds the others that came before it, as it would a minute later.
    if (manager->Settings()->PeerExchangeEnabled.load() && pex->ListConnected() > 0)
        pex->SendRound();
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

// A peer that connected to us is known by the address it came from, which
// nobody can dial; the port of its extended handshake says where it listens.
std::size_t PeerExchangeManager::ListConnected() {
    auto manager = manager_.lock();
    auto id = id_.lock();
    if (!manager || !id)
        return 0;
    std::size_t listed = 0;
    for (const auto& other : manager->Peers().ConnectedPeers) {
        if (other == id || !other->Connection || !other->Peer || other->Peer->LocalPort <= 0 ||
            other->Peer->LocalPort > 65535)
            continue;
        auto& known = *other->Peer;
        auto uri = Platform::Uri::TryCreate("tcp://" + known.ConnectionUri.Host() + ":" +
                                            std::to_string(known.LocalPort));
        if (!uri)
            continue;
        auto listening = std::make_shared<Peer>(known.PeerId, *uri, known.AllowedEncryption);
        std::uint8_t entry[6];
        std::uint64_t key = 0;
        if (!CompactEntry(*listening, entry, key) || announced_.contains(key))
            continue;
        listening->IsSeeder = known.IsSeeder;
        addedPeers_.push_back(std::move(listening));
        ++listed;
    }
    return listed;
}

void PeerExchangeManager::OnTick() {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    auto manager = manager_.lock();
    auto id = id_.lock();
    if (!manager || !id || !id->Connection || !manager->Settings()->PeerExchangeEnabled.load())
        return;
    ListConnected();
    SendRound();
}

void PeerExchangeManager::SendRound() {
    auto id = id_.lock();
    if (!id || !id->Connection)
        return;
    std::vector<std::uint8_t> added;
    std::vector<std::uint8_t> addedDotF;
    std::vector<std::uint8_t> dropped;
    const std::size_t usedAdded = WritePeers(addedPeers_, MaxPeers, added, &addedDotF, &announced_);
    addedPeers_.erase(addedPeers_.begin(), addedPeers_.begin() + static_cast<std::ptrdiff_t>(usedAdded));
    const std::size_t usedDropped =
        WritePeers(droppedPeers_, MaxPeers - added.size() / 6, dropped, nullptr, nullptr);
    droppedPeers_.erase(droppedPeers_.begin(),
                        droppedPeers_.begin() + static_cast<std::ptrdiff_t>(usedDropped));

    id->Enqueue(std::make_shared<Messages::PeerExchangeMessage>(*id, added, addedDotF, dropped));
}

} // namespace Kelvane::Client
