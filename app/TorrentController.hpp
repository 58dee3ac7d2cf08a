// The app's owner of the torrent engine: the one ClientEngine of the process,
// every torrent the user has added, the download queue, the saved state and
// the download history. The desktop app's pages and the headless driver
// (bench/shell) work only through it.
//
// Life: Create (or Instance() for the process's default) makes an idle
// controller; EnsureInitializedAsync starts it once: the download-folder
// check, the engine, the DHT seam, the history, and the restore of every
// torrent saved in "Torrents/" with its settings and fast resume; the state is
// then saved every SaveInterval (120 s) and by Shutdown.
//
// Threads. Every public operation may be called from any thread except the
// engine, disk and DHT loops (they wait on the engine loop). The operations
// returning a Task run on the worker pool. Events are raised on the worker
// pool (the engine's event strand, or a pool task); a GUI handler posts to its
// own thread. Torrent state is read through TorrentManager's any-thread
// members (State(), Name(), QueueOrder(), ...) or snapshots such as
// Snapshot(), never by walking engine objects from the GUI thread.
//
// Files, in the local data folder: "EngineSettings.config",
// "TorrentHistorySettings.config", "DhtNodes", and in "Torrents/" every
// torrent's "<name>.torrent" with "<name>.torrent.settings" and
// "<name>.torrent.fastresume"; a magnet link still waiting for its metadata is
// "<info hash>.torrent.magnet" (the link's text) with its ".settings". Every
// write is atomic (AtomicFile) and runs on the one SaveExecutor.
#pragma once

#include "app/DownloadQueue.hpp"
#include "app/SerializableTorrentSettings.hpp"
#include "engine/client/TorrentEventArgs.hpp"
#include "engine/common/InfoHash.hpp"
#include "engine/common/TorrentState.hpp"
#include "platform/Event.hpp"
#include "platform/IPAddress.hpp"
#include "platform/IPEndPoint.hpp"
#include "platform/Task.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Kelvane::Common {
class MagnetLink;
class Torrent;
} // namespace Kelvane::Common
namespace Kelvane::Client {
class ClientEngine;
class IDhtEngine;
class TorrentManager;
class TorrentSettings;
} // namespace Kelvane::Client
namespace Kelvane::Analytics {
class Tracker;
}

namespace Kelvane::GUI {

class IFolderAccessUi;
class IToastNotifier;
namespace DataModel {
class SerializableEngineSettings;
class TorrentHistoryController;
struct SerializableTorrentSettings;
} // namespace DataModel

// Where the DHT plugs in: until a DHT engine exists, Create is empty and the
// engine keeps its null DHT; "DhtNodes" is then read but never overwritten.
struct DhtSeam {
    // Makes the DHT on the peer listener's endpoint.
    std::function<std::shared_ptr<Client::IDhtEngine>(const Platform::IPEndPoint&)> Create;
    // The bytes to keep in "DhtNodes" (the DHT's compact node list).
    std::function<std::vector<std::uint8_t>(Client::IDhtEngine&)> SaveNodes;

    // The DHT of dht/: a DhtListener on the endpoint and a DhtEngine over it,
    // bootstrapping from these routers when there are no saved nodes (none in
    // tests and drivers; the desktop app names the public router).
    static DhtSeam Standard(std::vector<std::string> bootstrapRouters = {});
};

struct TorrentControllerOptions {
    // Null: SerializableEngineSettings::Instance().
    std::shared_ptr<DataModel::SerializableEngineSettings> Settings;
    // Null: no window (the folder check takes the proposed folder silently).
    std::shared_ptr<IFolderAccessUi> FolderUi;
    // Null: the log.
    std::shared_ptr<IToastNotifier> Toasts;
    // Null: a tracker that logs (configured by the remote settings).
    std::shared_ptr<Analytics::Tracker> Tracker;
    DhtSeam Dht;
    // Local peer discovery (multicast on the local network): the desktop app
    // turns it on; tests and drivers leave it off outside a namespace of their own.
    bool LocalPeerDiscovery = false;
    // The peer listener's address (tests and drivers give each process its own 127.0.0.x).
    Platform::IPAddress ListenAddress = Platform::IPAddress::Any;
    std::chrono::milliseconds SaveInterval{120000};
};

// One torrent as the list shows it; taken on the engine loop.
struct TorrentSnapshot {
    std::shared_ptr<Client::TorrentManager> Manager;
    std::string Name;
    Common::TorrentState State = Common::TorrentState::Stopped;
    double Progress = 0; // percent of pieces present, 0 without metadata
    std::optional<int> QueueNumber;
    bool HasMetadata = false;
};

class TorrentController : public std::enable_shared_from_this<TorrentController> {
public:
    enum class DeleteMode { Torrent = 0, TorrentAndData = 1 };

    static constexpr const char* TorrentsFolderName = "Torrents";
    static constexpr const char* DhtNodesFileName = "DhtNodes";
    // Texts reported to the user (resource keys of the app's texts).
    static constexpr const char* SameTorrentIsAdded = "TorrentFileSelectorPage_SameTorrentIsAdded";
    static constexpr const char* BrokenTorrent = "TorrentController_BrokenTorrent";
    static constexpr const char* DeleteTorrentError = "DeleteTorrent_ErrorNotification";

    // The process's controller, made on first use with the default options.
    static std::shared_ptr<TorrentController> Instance();
    static std::shared_ptr<TorrentController> Create(TorrentControllerOptions options = {});
    // Stops the save timer; does not save (call Shutdown for that).
    ~TorrentController();
    TorrentController(const TorrentController&) = delete;
    TorrentController& operator=(const TorrentController&) = delete;

    // --- Events (raised on worker-pool threads) ---
    // After every engine tick (500 ms).
    Platform::Event<> StatsUpdated;
    Platform::Event<const Client::TorrentEventArgs&> TorrentRegistered;
    // Only after a torrent was really unregistered from the engine.
    Platform::Event<const Client::TorrentEventArgs&> TorrentUnregistered;
    // Every state change of every registered torrent (relayed from the engine).
    Platform::Event<const Client::TorrentStateChangedEventArgs&> TorrentStateChanged;
    // A torrent went from Downloading to Seeding.
    Platform::Event<const std::shared_ptr<Client::TorrentManager>&> DownloadCompleted;
    Platform::Event<> RateAppNotificationRequested;
    // A save of everything finished (true when every file was written).
    Platform::Event<bool> StateSaved;

    // --- Initialisation ---
    // One shared task that every caller awaits: it completes once the engine
    // exists and the saved torrents are restored. A failure of a side step
    // (folder check, history, DHT nodes, the download folder) is logged and
    // start-up goes on; a fatal one ("Exception in Init") faults the task and
    // the next call tries again.
    Platform::Task<void> EnsureInitializedAsync();
    bool IsInitialized() const { return initialized_.load(); }

    // --- State (any thread) ---
    // Null until initialised.
    std::shared_ptr<Client::ClientEngine> Engine() const;
    const std::shared_ptr<DataModel::SerializableEngineSettings>& Settings() const { return settings_; }
    // Null until initialised.
    std::shared_ptr<DataModel::TorrentHistoryController> History() const;
    const std::shared_ptr<Analytics::Tracker>& AnalyticsTracker() const { return tracker_; }
    // The registered torrents in registration order (empty before initialisation).
    std::vector<std::shared_ptr<Client::TorrentManager>> Torrents() const;
    // Every torrent's row, taken on the engine loop in one task.
    std::vector<TorrentSnapshot> Snapshot() const;
    std::int64_t TotalDownloadSpeed() const;
    std::int64_t TotalUploadSpeed() const;
    bool IsWriteBufferOverLimit() const;
    // The torrent with this info hash, or null.
    std::shared_ptr<Client::TorrentManager> Find(const Common::InfoHash& infoHash) const;

    // --- Adding ---
    // Copies the .torrent (a path) into "Torrents/" under its own file name
    // (".torrent" appended when missing) and returns a new, unregistered,
    // stopped manager. Failures: TorrentException with SameTorrentIsAdded (a
    // file of that name is already there, or the info hash is already held:
    // then the copy is removed again), or BrokenTorrent (not a torrent: the
    // copy is removed, the cause inside).
    Platform::Task<std::shared_ptr<Client::TorrentManager>> AddTorrentFileAsync(const std::string& path);
    // The same, with any failure logged ("Failed to add new torrent") and null.
    Platform::Task<std::shared_ptr<Client::TorrentManager>> TryAddTorrentFileAsync(const std::string& path);
    // A manager for a loaded torrent in the download folder (not registered).
    Platform::Task<std::shared_ptr<Client::TorrentManager>>
    CreateTorrentManagerAsync(std::shared_ptr<Common::Torrent> torrent);
    // Finishes an added torrent: registers it, starts it or queues it, saves its settings.
    Platform::Task<void> OpenLoadedTorrentAsync(std::shared_ptr<Client::TorrentManager> manager);
    // Drops an added torrent that the user did not keep (its copy in "Torrents/").
    Platform::Task<void> DiscardLoadedTorrentAsync(std::shared_ptr<Client::TorrentManager> manager);
    // Registers a magnet link, saves it and starts fetching its metadata. Its
    // save name is its info hash ("<hex>.torrent"); until the metadata is in
    // it is kept as "<hex>.torrent.magnet" and restored from it. Once it is,
    // the engine writes "<hex>.torrent", the link file goes, and the torrent
    // downloads or, when the download slots are full, waits in the queue.
    Platform::Task<std::shared_ptr<Client::TorrentManager>>
    AddMagnetLinkAsync(const Common::MagnetLink& link);
    Platform::Task<void> TryAddMagnetLinkAsync(const Common::MagnetLink& link);

    // --- Named operations (each manager in turn; failures logged "failed to {0} torrent manager") ---
    // A queued torrent starts at once; another one waits when the slots are full.
    Platform::Task<void> Start(std::vector<std::shared_ptr<Client::TorrentManager>> managers);
    // Stop and wait, leave the queue, start queued torrents, save fast resume.
    Platform::Task<void> Stop(std::vector<std::shared_ptr<Client::TorrentManager>> managers);
    Platform::Task<void> Pause(std::vector<std::shared_ptr<Client::TorrentManager>> managers);
    // Stops each torrent (an Error stop is cleared too), unregisters it, deletes
    // its files in "Torrents/" and, with TorrentAndData, exactly its own data
    // files and then the folders under its save path that became empty (never
    // the download folder or above, never another torrent's file). True when
    // everything was removed; a failure is logged, toasted for data, and false.
    Platform::Task<bool> Remove(std::vector<std::shared_ptr<Client::TorrentManager>> managers,
                                DeleteMode mode);

    // --- Download queue ---
    // Starts the manager (force) or lets it wait when the slots are full. Registered managers only.
    void AddTorrentManager(const std::shared_ptr<Client::TorrentManager>& manager, bool force);
    // Fills the free download slots from the front of the queue; renumbers.
    void StartQueuedTorrents();

    // --- Saving ---
    // Everything: history, fast resume, DHT nodes, every torrent's settings.
    // Serialised with every other write on the save executor; walks a
    // snapshot of the torrents taken on the engine loop. Never fails.
    Platform::Task<void> SaveAllAsync();
    Platform::Task<void> SaveTorrentSettingsAsync(const std::shared_ptr<Client::TorrentManager>& manager);
    Platform::Task<void> SaveFastResumeAsync(const std::shared_ptr<Client::TorrentManager>& manager);

    // The end of the process: no further periodic saves, one final save
    // bounded by `bound`, then no save starts any more. True when the final
    // save completed in time.
    bool Shutdown(std::chrono::milliseconds bound = std::chrono::seconds(5));

    // The saved settings of a torrent's file name in "Torrents/" (tests, tools).
    static std::string TorrentsFolder();

private:
    explicit TorrentController(TorrentControllerOptions options);

    struct SaveRecord;

    void InitCore();
    void RestoreTorrents();
    struct Preloaded {
        std::string Path;
        std::shared_ptr<Common::Torrent> Torrent;
        std::optional<DataModel::SerializableTorrentSettings> Settings;
        std::exception_ptr Failure;
    };
    void RestoreOne(const std::string& path, bool magnet, const Preloaded* preloaded);
    void RestoreTorrentState(const std::shared_ptr<Client::TorrentManager>& manager,
                             const std::optional<DataModel::SerializableTorrentSettings>& settings);
    void UpdateTorrentManager(Client::TorrentManager& manager,
                              const DataModel::SerializableTorrentSettings& settings);
    std::optional<DataModel::SerializableTorrentSettings> LoadTorrentSettings(const std::string& fileName);
    // True when a record was applied.
    bool LoadFastResume(const std::shared_ptr<Client::TorrentManager>& manager, const std::string& fileName);

    void OnRegistered(const Client::TorrentEventArgs& args);
    void OnUnregistered(const Client::TorrentEventArgs& args);
    void OnTorrentStateChanged(const Client::TorrentStateChangedEventArgs& args);
    void OnMetadataReceived(const std::shared_ptr<Client::TorrentManager>& manager);
    void StopAction(const std::shared_ptr<Client::TorrentManager>& manager);
    bool RemoveOne(const std::shared_ptr<Client::TorrentManager>& manager, DeleteMode mode);
    void RequireEngine() const;
    Platform::Task<void>
    PerformActionOnManagers(std::vector<std::shared_ptr<Client::TorrentManager>> managers,
                            std::function<void(const std::shared_ptr<Client::TorrentManager>&)> action,
                            std::string name);

    // Engine loop: what a save writes for one torrent.
    static SaveRecord RecordOf(const std::shared_ptr<Client::TorrentManager>& manager);
    // The save body, on the save executor.
    void SaveAllNow();
    std::optional<std::vector<std::uint8_t>>
    FastResumeBytes(const std::shared_ptr<Client::TorrentManager>& manager, Common::TorrentState state);
    void ArmSaveTimer();

    // The name of a torrent's .torrent file in "Torrents/".
    static std::string TorrentFileNameOf(const Client::TorrentManager& manager);

    TorrentControllerOptions options_;
    std::shared_ptr<DataModel::SerializableEngineSettings> settings_;
    std::shared_ptr<Analytics::Tracker> tracker_;
    std::shared_ptr<IToastNotifier> toasts_;
    std::shared_ptr<Client::TorrentSettings> defaultTorrentSettings_;
    DownloadQueue queue_;

    mutable std::mutex mutex_; // guards the members below
    std::shared_ptr<Client::ClientEngine> engine_;
    std::shared_ptr<DataModel::TorrentHistoryController> history_;
    bool historyWritable_ = true;
    std::shared_ptr<Client::IDhtEngine> dht_;
    std::optional<Platform::Task<void>> initTask_;
    // Per torrent, by info hash: the fast resume written since it became idle.
    std::unordered_map<std::string, bool> idleFastResumeSaved_;
    // Torrents removed: a save snapshot taken before must not write their files again.
    std::unordered_set<std::string> removed_;
    // Subscriptions to each registered torrent's state changes.
    std::unordered_map<std::string, std::uint64_t> stateTokens_;
    // Subscriptions to the metadata of the magnet links still without it.
    std::unordered_map<std::string, std::uint64_t> metadataTokens_;
    // Restored as Paused but hash-checking first: paused once the check ends.
    std::unordered_set<std::string> pauseAfterHashing_;
    std::function<void()> cancelSaveTimer_;

    std::atomic<bool> initialized_{false};
    std::atomic<bool> shuttingDown_{false};
    std::vector<std::function<void()>> unsubscribers_;
};

} // namespace Kelvane::GUI
