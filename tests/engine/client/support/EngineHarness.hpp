// One engine with one torrent, as the peer wire tests drive it: its own
// 127.0.0.x listen address (a port the system picks), a DiskWriter under a
// scratch folder, no tracker, no DHT, no local discovery; peers are given by
// address. Shutdown stops the torrent, unregisters it and disposes the engine.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/client/ClientEngine.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/connections/PeerListener.hpp"
#include "engine/client/disk/DiskWriter.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/Torrent.hpp"
#include "engine/common/TorrentState.hpp"
#include "platform/IPAddress.hpp"
#include "platform/IPEndPoint.hpp"
#include "platform/Uri.hpp"

#include <memory>
#include <stdexcept>
#include <thread>

namespace Kelvane::Testing {

// "" when the two files, or the two trees file by file, hold the same bytes;
// otherwise what differs first.
inline std::string CompareTrees(const std::filesystem::path& expected, const std::filesystem::path& actual) {
    namespace fs = std::filesystem;
    const auto compareFiles = [](const fs::path& a, const fs::path& b) -> std::string {
        if (!fs::is_regular_file(b))
            return b.string() + " is missing";
        if (fs::file_size(a) != fs::file_size(b))
            return b.string() + " has " + std::to_string(fs::file_size(b)) + " bytes, expected " +
                   std::to_string(fs::file_size(a));
        std::ifstream left(a, std::ios::binary);
        std::ifstream right(b, std::ios::binary);
        std::vector<char> one(1 << 16);
        std::vector<char> two(1 << 16);
        std::uintmax_t offset = 0;
        while (left && right) {
            left.read(one.data(), static_cast<std::streamsize>(one.size()));
            right.read(two.data(), static_cast<std::streamsize>(two.size()));
            const auto count = static_cast<std::size_t>(left.gcount());
            for (std::size_t i = 0; i < count; ++i)
                if (one[i] != two[i])
                    return b.string() + " differs at byte " + std::to_string(offset + i);
            offset += count;
        }
        return {};
    };
    if (fs::is_regular_file(expected))
        return compareFiles(expected, actual);
    if (!fs::is_directory(actual))
        return actual.string() + " is missing";
    for (const auto& entry : fs::recursive_directory_iterator(expected)) {
        if (!entry.is_regular_file())
            continue;
        const auto relative = fs::relative(entry.path(), expected);
        if (auto difference = compareFiles(entry.path(), actual / relative); !difference.empty())
            return difference;
    }
    return {};
}

class EngineHarness {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::string ListenAddress; // 127.0.0.x
        Client::Encryption::EncryptionTypes AllowedEncryption = Client::Encryption::EncryptionTypes::All;
        bool PreferEncryption = false;
        // The engine's writer; none: a DiskWriter.
        std::shared_ptr<Client::PieceWriter> Writer;
        // EngineSettings::HashThreads.
        int HashThreads = 0;
    };

    // The engine and the registered manager; nothing runs until Start.
    EngineHarness(const Options& options, const std::filesystem::path& torrentPath,
                  const std::filesystem::path& savePath) {
        CreateEngine(options, savePath);
        Torrent = Common::Torrent::Load(torrentPath.string());
        Manager = Client::TorrentManager::Create(Torrent, savePath.string(), QuietTorrentSettings());
        Engine->Register(Manager);
    }

    // A torrent already loaded (its files' paths set by the manager).
    EngineHarness(const Options& options, std::shared_ptr<Common::Torrent> torrent,
                  const std::filesystem::path& savePath) {
        CreateEngine(options, savePath);
        Torrent = std::move(torrent);
        Manager = Client::TorrentManager::Create(Torrent, savePath.string(), QuietTorrentSettings());
        Engine->Register(Manager);
    }

    // A torrent from a magnet link: the metadata is fetched from the peers
    // given and the .torrent written to torrentSave.
    EngineHarness(const Options& options, const Common::MagnetLink& link,
                  const std::filesystem::path& savePath, const std::filesystem::path& torrentSave) {
        CreateEngine(options, savePath);
        Manager = Client::TorrentManager::Create(link, savePath.string(), QuietTorrentSettings(),
                                                 torrentSave.string());
        Engine->Register(Manager);
    }

    ~EngineHarness() { Shutdown(); }

    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;

    // Hash-checks what is on disk, then downloads or seeds.
    void Start() { Manager->Start(); }

    bool WaitForState(Common::TorrentState state, Clock::time_point deadline) const {
        while (Manager->State() != state) {
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Where the engine listens; the port is known once a torrent has started.
    Platform::IPEndPoint ListenEndPoint() const { return Engine->Listener()->EndPoint(); }

    std::string ListenHostPort() const {
        const auto endpoint = ListenEndPoint();
        return endpoint.Address.ToString() + ":" + std::to_string(endpoint.Port);
    }

    // Gives the torrent a peer to dial (on the engine loop, as every peer source does).
    void AddPeer(const std::string& hostPort) {
        auto peer = std::make_shared<Client::Peer>("", Platform::Uri::Parse("tcp://" + hostPort));
        auto manager = Manager;
        Client::MainLoop::EngineLoop().QueueWaitTask([manager, peer] { manager->AddPeer(peer); });
    }

    // Stops and unregisters the torrent, disposes the engine; once.
    void Shutdown() {
        if (!Engine)
            return;
        try {
            Manager->StopAndWait();
            Engine->Unregister(Manager);
        } catch (const std::exception& failure) {
            shutdownFailure_ = failure.what();
        }
        Engine->Dispose();
        Engine.reset();
    }

    // The failure Shutdown met, if any (a destructor may not throw).
    const std::string& ShutdownFailure() const { return shutdownFailure_; }

    std::shared_ptr<Client::ClientEngine> Engine;
    std::shared_ptr<Common::Torrent> Torrent;
    std::shared_ptr<Client::TorrentManager> Manager;

private:
    void CreateEngine(const Options& options, const std::filesystem::path& savePath) {
        auto settings = std::make_shared<Client::EngineSettings>(savePath.string(), 0);
        settings->SetListenAddress(Platform::IPAddress::Parse(options.ListenAddress));
        settings->AllowedEncryption.store(options.AllowedEncryption);
        settings->SetPreferEncryption(options.PreferEncryption);
        settings->HashThreads.store(options.HashThreads);
        Engine = Client::ClientEngine::Create(
            settings, options.Writer ? options.Writer : std::make_shared<Client::DiskWriter>());
    }
    // Only the peers a test gives: no DHT, no peer exchange.
    static std::shared_ptr<Client::TorrentSettings> QuietTorrentSettings() {
        auto torrentSettings = std::make_shared<Client::TorrentSettings>();
        torrentSettings->DhtEnabled.store(false);
        torrentSettings->PeerExchangeEnabled.store(false);
        return torrentSettings;
    }

    std::string shutdownFailure_;
};

} // namespace Kelvane::Testing
