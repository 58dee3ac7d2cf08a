// What the engine and torrent manager tests share: an engine over a piece
// writer that keeps nothing and a listener that opens no socket, torrents
// made in memory, a tracker manager and a DHT that only record what they are
// asked, and bounded waits for what the loops and the event strand deliver.
#pragma once

#include "tests/engine/client/support/EngineFakes.hpp"

#include "engine/bencoding/BEncodedList.hpp"
#include "engine/client/ClientEngine.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/IDhtEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/connections/PeerListener.hpp"
#include "engine/client/disk/PieceWriter.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/client/tracker/ITrackerManager.hpp"
#include "engine/common/Exceptions.hpp"
#include "engine/common/Torrent.hpp"
#include "engine/common/TorrentFile.hpp"
#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Kelvane::Testing::Engine {

using Testing::EventLog;
using Testing::OnLoop;
using Testing::RecordingTracker;
using Testing::WaitUntil;

using namespace std::chrono_literals;

// Files that are never there: every hash check finds nothing.
class NoFilesWriter final : public Client::PieceWriter {
public:
    std::atomic<bool> FilesExist{false};
    std::atomic<int> ExistsAsked{0};
    // When set (before the reads begin), every read waits for it.
    std::shared_future<void> ReadGate;

    bool Exists(const Common::TorrentFile&) override {
        ++ExistsAsked;
        return FilesExist.load();
    }
    void Close(const Common::TorrentFile&) override {}
    void Flush(const Common::TorrentFile&) override {}
    int Read(const Common::TorrentFile&, std::int64_t, std::span<std::uint8_t>) override {
        if (ReadGate.valid())
            ReadGate.wait();
        return 0;
    }
    void Write(const Common::TorrentFile&, std::int64_t, std::span<const std::uint8_t>) override {}
};

// A peer listener that binds nothing and only changes its status.
class QuietListener final : public Client::Connections::PeerListener {
public:
    QuietListener() : PeerListener(Platform::IPEndPoint(Platform::IPAddress::Loopback, 0)) {}
    std::atomic<int> Starts{0};
    void Start() override {
        ++Starts;
        SetStatus(Client::Connections::ListenerStatus::Listening);
    }
    void Stop() override { SetStatus(Client::Connections::ListenerStatus::NotListening); }
};

// Installs a tracker manager factory for the managers made while it lives.
class TrackerFactoryScope {
public:
    explicit TrackerFactoryScope(std::shared_ptr<RecordingTracker> tracker) {
        Client::Tracker::SetTrackerManagerFactory(
            [tracker](auto&&...) -> std::shared_ptr<Client::Tracker::ITrackerManager> { return tracker; });
    }
    ~TrackerFactoryScope() { Client::Tracker::SetTrackerManagerFactory({}); }
    TrackerFactoryScope(const TrackerFactoryScope&) = delete;
    TrackerFactoryScope& operator=(const TrackerFactoryScope&) = delete;
};

// A DHT that counts what the engine and the torrents ask of it.
class RecordingDht final : public Client::IDhtEngine {
public:
    std::atomic<int> Lookups{0};
    std::atomic<int> Announces{0};
    std::atomic<int> Disposals{0};
    Client::DhtState CurrentState = Client::DhtState::NotReady;

    int NodeCount() const override { return 0; }
    Platform::Event<const Client::PeersFoundEventArgs&>& PeersFound() override { return peersFound_; }
    void Add(const BEncoding::BEncodedList&) override {}
    void Announce(const Common::InfoHash&, int) override { ++Announces; }
    void GetPeers(const Common::InfoHash&) override { ++Lookups; }
    void Start(const std::optional<std::vector<std::uint8_t>>&) override {}
    Client::DhtState State() const override { return CurrentState; }
    Platform::Event<>& StateChanged() override { return stateChanged_; }
    void Stop() override {}
    void Dispose() override { ++Disposals; }

private:
    Platform::Event<const Client::PeersFoundEventArgs&> peersFound_;
    Platform::Event<> stateChanged_;
};

struct FileSpec {
    std::string Path;
    std::int64_t Length;
};

// A torrent with the given files (one file: named by the torrent's name) and
// hashes that no data matches. Bencoded by hand, keys in order.
inline std::shared_ptr<Common::Torrent> MakeTorrent(const std::string& name,
                                                    const std::vector<FileSpec>& files,
                                                    int pieceLength = 32768, bool isPrivate = false) {
    auto bytes = [](const std::string& text) { return std::to_string(text.size()) + ":" + text; };
    std::int64_t size = 0;
    for (const auto& file : files)
        size += file.Length;
    const auto pieces = static_cast<std::size_t>((size + pieceLength - 1) / pieceLength);
    std::string info = "d";
    if (files.size() == 1) {
        info += "6:lengthi" + std::to_string(files[0].Length) + "e";
    } else {
        info += "5:filesl";
        for (const auto& file : files) {
            info += "d6:lengthi" + std::to_string(file.Length) + "e4:pathl";
            std::size_t start = 0;
            while (start <= file.Path.size()) {
                const auto slash = file.Path.find('/', start);
                const auto end = slash == std::string::npos ? file.Path.size() : slash;
                info += bytes(file.Path.substr(start, end - start));
                start = end + 1;
            }
            info += "ee";
        }
        info += "e";
    }
    info += "4:name" + bytes(name) + "12:piece lengthi" + std::to_string(pieceLength) + "e6:pieces" +
            bytes(std::string(pieces * 20, '\x5a'));
    if (isPrivate)
        info += "7:privatei1e";
    info += "e";
    const std::string text = "d4:info" + info + "e";
    return Common::Torrent::Load(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::shared_ptr<Common::Torrent> MakeTorrent() {
    return MakeTorrent("two files", {{"a.bin", 40000}, {"dir/b.bin", 60000}});
}

// The text of a failure wrapped by the engine loop ("Exception in mainloop"),
// or of the failure itself when it was not wrapped.
template <typename F> std::string InnerMessage(F operation) {
    try {
        operation();
    } catch (const Common::TorrentException& e) {
        if (std::string(e.what()) != "Exception in mainloop" || !e.InnerException())
            return e.what();
        try {
            std::rethrow_exception(e.InnerException());
        } catch (const std::exception& inner) {
            return inner.what();
        }
    } catch (const std::exception& e) {
        return std::string("not wrapped: ") + e.what();
    }
    return "no failure";
}

// An engine with a quiet listener and a writer that finds no files.
struct EngineFixture {
    std::shared_ptr<Client::EngineSettings> Settings =
        std::make_shared<Client::EngineSettings>("/nonexistent", 0);
    std::shared_ptr<QuietListener> Listener = std::make_shared<QuietListener>();
    std::shared_ptr<NoFilesWriter> Writer = std::make_shared<NoFilesWriter>();
    std::shared_ptr<Client::TorrentSettings> TorrentSettings = MakeTorrentSettings();
    std::shared_ptr<Client::ClientEngine> Engine = Client::ClientEngine::Create(Settings, Listener, Writer);

    ~EngineFixture() {
        for (const auto& manager : Engine->Disposed() ? std::vector<std::shared_ptr<Client::TorrentManager>>{}
                                                      : Engine->Torrents()) {
            try {
                manager->StopAndWait();
                Engine->Unregister(manager);
            } catch (...) {
            }
        }
        Engine->Dispose();
    }

    static std::shared_ptr<Client::TorrentSettings> MakeTorrentSettings() {
        auto settings = std::make_shared<Client::TorrentSettings>();
        settings->DhtEnabled.store(false);
        return settings;
    }

    std::shared_ptr<Client::TorrentManager>
    Manager(std::shared_ptr<Common::Torrent> torrent = MakeTorrent()) {
        return Client::TorrentManager::Create(std::move(torrent), "/nonexistent/save", TorrentSettings);
    }
    std::shared_ptr<Client::TorrentManager>
    Registered(std::shared_ptr<Common::Torrent> torrent = MakeTorrent()) {
        auto manager = Manager(std::move(torrent));
        Engine->Register(manager);
        return manager;
    }
};

} // namespace Kelvane::Testing::Engine
