// What the mode and choke-review tests share: a small real torrent (three
// pieces of 128 KiB, the last one short) made in memory, a torrent manager
// over it with no engine (so nothing is sent: messages stay in the peers' send
// queues where the tests read them), a connection that only records being
// closed, and connected peers over it.
#pragma once

#include "tests/engine/client/support/EngineFakes.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/connections/IConnection.hpp"
#include "engine/client/disk/DiskWriter.hpp"
#include "engine/client/messages/PeerMessage.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/client/tracker/ITrackerManager.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/HashAlgorithmFactory.hpp"
#include "platform/IPAddress.hpp"
#include "platform/Uri.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Kelvane::Testing::Modes {

using Testing::EventLog;
using Testing::OnLoop;
using Testing::RecordingTracker;
using Testing::WaitUntil;

using Client::PeerId;

// A transport that goes nowhere; it only remembers being disposed.
class FakeConnection : public Client::Connections::IConnection {
public:
    std::atomic<int> Disposed{0};

    std::vector<std::uint8_t> AddressBytes() const override { return {127, 0, 0, 1}; }
    bool CanReconnect() const override { return true; }
    bool IsIncoming() const override { return false; }
    std::optional<Platform::IPEndPoint> EndPoint() const override { return std::nullopt; }
    std::shared_ptr<Client::Connections::AsyncResult> BeginConnect(Client::Connections::AsyncResult::Callback,
                                                                   std::any) override {
        return nullptr;
    }
    void EndConnect(const std::shared_ptr<Client::Connections::AsyncResult>&) override {}
    std::shared_ptr<Client::Connections::AsyncResult>
    BeginReceive(std::span<std::uint8_t>, Client::Connections::AsyncResult::Callback, std::any) override {
        return nullptr;
    }
    int EndReceive(const std::shared_ptr<Client::Connections::AsyncResult>&) override { return 0; }
    std::shared_ptr<Client::Connections::AsyncResult>
    BeginSend(std::span<const std::uint8_t>, Client::Connections::AsyncResult::Callback, std::any) override {
        return nullptr;
    }
    int EndSend(const std::shared_ptr<Client::Connections::AsyncResult>&) override { return 0; }
    const std::optional<Platform::Uri>& Uri() const override { return uri_; }
    void Dispose() override { ++Disposed; }

private:
    std::optional<Platform::Uri> uri_;
};

// Three pieces: 131072, 131072 and 5000 bytes.
struct SmallTorrent {
    static constexpr int PieceLength = 131072;
    static constexpr int Size = 2 * PieceLength + 5000;
    static constexpr int PieceCount = 3;

    std::vector<std::uint8_t> Data;
    std::string Encoded; // the .torrent file's bytes
    std::shared_ptr<Common::Torrent> Torrent;

    explicit SmallTorrent(bool isPrivate = false) : Data(Size) {
        for (std::size_t i = 0; i < Data.size(); ++i)
            Data[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
        auto sha1 = Platform::HashAlgorithmFactory::CreateSHA1();
        std::string pieces;
        for (int index = 0; index < PieceCount; ++index) {
            const std::size_t start = static_cast<std::size_t>(index) * PieceLength;
            const std::size_t length = std::min<std::size_t>(PieceLength, Data.size() - start);
            const auto digest = sha1->ComputeHash(std::span<const std::uint8_t>(Data).subspan(start, length));
            pieces.append(digest.begin(), digest.end());
        }
        const std::string info = "d6:lengthi" + std::to_string(Size) + "e4:name9:small.bin12:piece lengthi" +
                                 std::to_string(PieceLength) + "e6:pieces" + std::to_string(pieces.size()) +
                                 ":" + pieces + (isPrivate ? "7:privatei1e" : "") + "e";
        Encoded = "d4:info" + info + "e";
        Torrent = Common::Torrent::Load(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(Encoded.data()), Encoded.size()));
    }
};

// A torrent manager over the small torrent, not registered with an engine.
struct ManagerFixture {
    explicit ManagerFixture(bool isPrivate = false) : Small(isPrivate) { Make(); }

    SmallTorrent Small;
    std::shared_ptr<Client::TorrentSettings> Settings = std::make_shared<Client::TorrentSettings>();
    std::shared_ptr<RecordingTracker> Tracker = std::make_shared<RecordingTracker>();
    std::shared_ptr<Client::TorrentManager> Manager;

    void Make() {
        Settings->DhtEnabled.store(false);
        const auto savePath = std::filesystem::temp_directory_path() / "halvorn-mode-tests";
        Client::Tracker::SetTrackerManagerFactory(
            [tracker = Tracker](auto&&...) -> std::shared_ptr<Client::Tracker::ITrackerManager> {
                return tracker;
            });
        Manager = Client::TorrentManager::Create(Small.Torrent, savePath.string(), Settings);
        Client::Tracker::SetTrackerManagerFactory({});
    }

    Common::BitField& Ours() { return *Manager->Bitfield(); }

    // A connected peer of the torrent (with a fake connection), in the
    // connected list; its pieces are the ones listed.
    std::shared_ptr<PeerId> Connect(bool fastPeer = false, std::vector<int> pieces = {}) {
        static std::atomic<int> next{1};
        const int n = next++;
        auto peer = std::make_shared<Client::Peer>("", Platform::Uri::Parse("tcp://127.0.0." +
                                                                            std::to_string(n % 250 + 2) +
                                                                            ":" + std::to_string(6000 + n)));
        auto id = std::make_shared<PeerId>(peer, Manager);
        id->Connection = std::make_shared<FakeConnection>();
        id->SetSupportsFastPeer(fastPeer);
        for (int index : pieces)
            id->BitField()->Set(index, true);
        Manager->Peers().ConnectedPeers.push_back(id);
        return id;
    }

    static FakeConnection& ConnectionOf(const std::shared_ptr<PeerId>& id) {
        return static_cast<FakeConnection&>(*id->Connection);
    }
};

// The small torrent registered with an engine that never listens, its data
// on a real disk in a scratch folder. Its peers are made before the torrent
// joins the engine, so nothing is ever sent: what a peer is sent stays in its
// queue, where the tests read it. Clean-ups go through the real connection
// manager.
struct RegisteredTorrent {
    explicit RegisteredTorrent(int peers) {
        auto settings = std::make_shared<Client::EngineSettings>(Folder.string(), 0);
        settings->SetListenAddress(Platform::IPAddress::Parse("127.0.0.42"));
        Engine = Client::ClientEngine::Create(settings, std::make_shared<Client::DiskWriter>());
        Settings->DhtEnabled.store(false);
        Manager = Client::TorrentManager::Create(Small.Torrent, Folder.string(), Settings);
        for (int i = 0; i < peers; ++i) {
            auto peer = std::make_shared<Client::Peer>(
                "", Platform::Uri::Parse("tcp://127.0.0." + std::to_string(43 + i) + ":6881"));
            auto id = std::make_shared<PeerId>(peer, Manager);
            id->Connection = std::make_shared<FakeConnection>();
            Manager->Peers().ConnectedPeers.push_back(id);
            Ids.push_back(id);
        }
        Engine->Register(Manager);
    }
    ~RegisteredTorrent() {
        try {
            Manager->StopAndWait();
            Engine->Unregister(Manager);
        } catch (...) {
            // a destructor may not throw; the engine goes away regardless
        }
        Engine->Dispose();
    }
    RegisteredTorrent(const RegisteredTorrent&) = delete;
    RegisteredTorrent& operator=(const RegisteredTorrent&) = delete;

    SmallTorrent Small;
    TemporaryDirectory Scratch{"halvorn-modes"};
    std::filesystem::path Folder = Scratch.Path();
    std::shared_ptr<Client::TorrentSettings> Settings = std::make_shared<Client::TorrentSettings>();
    std::shared_ptr<Client::ClientEngine> Engine;
    std::shared_ptr<Client::TorrentManager> Manager;
    std::vector<std::shared_ptr<PeerId>> Ids;
};

// The queued messages of a peer of one type, in order.
template <typename T> std::vector<std::shared_ptr<T>> Queued(const PeerId& id) {
    std::vector<std::shared_ptr<T>> result;
    for (const auto& message : id.SendQueue)
        if (auto typed = std::dynamic_pointer_cast<T>(message))
            result.push_back(typed);
    return result;
}

} // namespace Kelvane::Testing::Modes
