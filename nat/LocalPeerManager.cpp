/*
 * Sends announces for torrents to the local discovery group, at most one per torrent within
 * MinimumInterval. Broadcast first rules out managers with nothing to announce, then builds the
 * text and, under mutex_, checks the time of the last send and sends. The socket is created by the
 * first send and given up by Dispose. The cookie put into each announce is shared by the whole
 * process, which lets the receiving side recognise it.
 */
#include "nat/LocalPeerManager.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/connections/PeerListener.hpp"
#include "engine/common/Torrent.hpp"
#include "nat/LocalPeerAnnounce.hpp"
#include "platform/UdpClient.hpp"

#include <openssl/rand.h>

#include <array>

namespace Kelvane::NAT {

namespace {

Platform::IPEndPoint GroupEndPoint() {
    return Platform::IPEndPoint(Platform::IPAddress::Parse(LocalPeerAnnounce::Group),
                                LocalPeerAnnounce::GroupPort);
}

} // namespace

const std::string& LocalPeerManager::Cookie() {
    // Made once, on first use, even when several threads ask together. If the initialiser throws,
    // nothing is stored and the next call tries again.
    static const std::string cookie = [] {
        std::array<std::uint8_t, 8> bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
            throw std::runtime_error("no random bytes for the local discovery cookie");
        static constexpr char Hex[] = "0123456789abcdef";
        std::string text;
        for (const auto byte : bytes) {
            // High half first, so the byte 0xA7 becomes "a7" and the 8 bytes give 16 characters.
            text.push_back(Hex[byte >> 4]);
            text.push_back(Hex[byte & 0x0F]);
        }
        return text;
    }();
    return cookie;
}

LocalPeerManager::LocalPeerManager() : LocalPeerManager(GroupEndPoint()) {}

LocalPeerManager::LocalPeerManager(Platform::IPEndPoint target) : target_(std::move(target)) {}

LocalPeerManager::~LocalPeerManager() {
    Dispose();
}

void LocalPeerManager::Broadcast(const std::shared_ptr<Client::TorrentManager>& manager) {
    if (!manager)
        return;
    const auto& torrent = manager->Torrent();
    if (torrent && torrent->IsPrivate())
        return;
    auto engine = manager->Engine();
    if (!engine)
        return;
    const int port =
        engine->Listener() ? engine->Listener()->EndPoint().Port : engine->Settings()->ListenPort();
    const auto text = LocalPeerAnnounce::Format(port, manager->InfoHash(), Cookie());
    // Held from the interval check through the send: two threads cannot both pass the check for
    // one torrent, and Dispose cannot take client_ away in between.
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto& last = lastSent_[manager->InfoHash().ToHex()];
    // A hash seen for the first time gets a default time point, which stands for never sent.
    // Without that test, a clock still near its epoch would hold back the first announce.
    if (last != Clock::time_point{} && now - last < MinimumInterval)
        return;
    // Recorded before sending, so a failed send also uses up the interval.
    last = now;
    if (!client_)
        client_ = std::make_unique<Platform::UdpClient>(target_);
    // Logs its own failures; a lost announce costs nothing but a peer.
    client_->Send(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        target_);
}

void LocalPeerManager::Dispose() {
    std::unique_ptr<Platform::UdpClient> client;
    {
        std::lock_guard lock(mutex_);
        // Leaves client_ null, so a second call, such as the destructor's after an explicit
        // Dispose, does nothing.
        client = std::move(client_);
    }
    if (client)
        client->Dispose();
}

} // namespace Kelvane::NAT
