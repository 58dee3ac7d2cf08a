/*
 * Connects the torrent engine with the files that keep its state and with the app's events.
 * EnsureInitializedAsync builds the engine and restores the saved torrents; the adding methods
 * wait for it. Most operations run as pool tasks, take decisions that must be consistent in jobs
 * on the engine's main loop, and leave file writes to the save executor. The mutex guards the
 * shared pointers, tokens and per-torrent marks, and is not held while waiting for a loop job.
 * Per-torrent marks are keyed by info hash and say whether it was removed, must pause after
 * hashing, or has its idle fast resume saved.
 */
#include "app/TorrentController.hpp"

#include "app/AtomicFile.hpp"
#include "app/DownloadFolderAccess.hpp"
#include "app/SaveExecutor.hpp"
#include "app/SerializableEngineSettings.hpp"
#include "app/SerializableTorrentSettings.hpp"
#include "app/SettingsStore.hpp"
#include "app/ToastNotifier.hpp"
#include "app/TorrentHistory.hpp"
#include "app/Tracker.hpp"
#include "dht/DhtEngine.hpp"
#include "dht/DhtListener.hpp"
#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/client/ClientEngine.hpp"
#include "engine/client/IDhtEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/disk/DiskWriter.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Exceptions.hpp"
#include "engine/common/FastResume.hpp"
#include "engine/common/MagnetLink.hpp"
#include "engine/common/Torrent.hpp"
#include "engine/common/TorrentFile.hpp"
#include "nat/LocalPeerListener.hpp"
#include "nat/LocalPeerManager.hpp"
#include "platform/ApplicationData.hpp"
#include "platform/ExceptionExtensions.hpp"
#include "platform/LogFailure.hpp"
#include "platform/TaskExtensions.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <unistd.h>

namespace Kelvane::GUI {

using Client::ClientEngine;
using Client::TorrentManager;
using Common::TorrentState;
using DataModel::SerializableTorrentSettings;
using Framework::Log::VidavOvudaDirovo;
namespace fs = std::filesystem;

namespace {

// The number of torrents SaveAllNow records in one engine loop job: 40 torrents take jobs of 16,
// 16 and 8.
constexpr std::size_t SnapshotChunk = 16;

std::string FullText(const std::exception_ptr& failure) {
    return Platform::ExceptionExtensions::GetFullText(failure);
}

// Call this only from inside a catch block, because it logs the exception being handled at that
// moment.
void LogFailure(const std::string& context) {
    VidavOvudaDirovo::Log.Error(context);
    VidavOvudaDirovo::Log.Error(FullText(std::current_exception()));
}

// "/x/a.torrent" gives "a.torrent"; text without a slash is returned whole.
std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The size test comes first, since the subtraction would wrap around for a text shorter than the
// suffix.
bool EndsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Strictly below folder, by whole path elements.
bool IsInside(const fs::path& path, const fs::path& folder) {
    // With folder "/data", "/data/a" is inside: it is longer than 6 characters and has a slash at
    // index 5. "/database" fails on that slash, and "/data" itself fails on the length. The test
    // works on the text alone, so symbolic links are not resolved.
    const std::string p = path.lexically_normal().string();
    std::string f = folder.lexically_normal().string();
    while (f.size() > 1 && f.back() == '/')
        f.pop_back();
    return p.size() > f.size() + 1 && p.compare(0, f.size(), f) == 0 && (f == "/" || p[f.size()] == '/');
}

// "/data/" and "/data" count as equal, as do "/data/x/.." and "/data". Like IsInside, this does
// not look at the disk.
bool SamePath(const fs::path& a, const fs::path& b) {
    auto x = a.lexically_normal().string();
    auto y = b.lexically_normal().string();
    while (x.size() > 1 && x.back() == '/')
        x.pop_back();
    while (y.size() > 1 && y.back() == '/')
        y.pop_back();
    return x == y;
}

// A file that cannot be opened is reported as not found, whatever the cause.
std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        throw Platform::FileNotFoundException("Could not find file '" + path + "'");
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(stream),
                                     std::istreambuf_iterator<char>());
}

} // namespace

// What a save needs from one torrent, copied in one go on the engine loop so that XML and file
// names can be made later on another thread. Manager is kept because the fast resume is produced
// from it afterwards. MagnetText is filled only while the metadata is missing.
struct TorrentController::SaveRecord {
    std::shared_ptr<TorrentManager> Manager;
    std::string Key;
    std::string FileName;
    bool HasMetadata = false;
    TorrentState State = TorrentState::Stopped;
    SerializableTorrentSettings Settings;
    std::optional<std::string> MagnetText;
    DataModel::TorrentHistoryEntry History;
};

// ---- Construction ---------------------------------------------------------------

DhtSeam DhtSeam::Standard(std::vector<std::string> bootstrapRouters) {
    // The routers are captured by value, so the factory stays usable after the caller's list is
    // gone. The factory starts only the listener; InitCore starts the DHT itself after registering
    // it with the engine.
    DhtSeam seam;
    seam.Create =
        [bootstrapRouters](const Platform::IPEndPoint& endpoint) -> std::shared_ptr<Client::IDhtEngine> {
        auto listener = std::make_shared<Dht::DhtListener>(endpoint);
        auto dht = Dht::DhtEngine::Create(listener);
        dht->SetBootstrapRouters(bootstrapRouters);
        listener->Start();
        return dht;
    };
    // The cast holds only for an engine made by the Create above. A seam with a different Create
    // has to bring its own SaveNodes.
    seam.SaveNodes = [](Client::IDhtEngine& dht) { return static_cast<Dht::DhtEngine&>(dht).SaveNodes(); };
    return seam;
}

// The lock makes concurrent first callers share one controller. Creating it does not initialise
// it; that waits for EnsureInitializedAsync.
std::shared_ptr<TorrentController> TorrentController::Instance() {
    static std::mutex mutex;
    static std::shared_ptr<TorrentController> instance;
    std::lock_guard lock(mutex);
    if (!instance)
        instance = Create();
    return instance;
}

// Controllers must be owned by a shared_ptr, since the methods below rely on shared_from_this and
// weak_from_this.
std::shared_ptr<TorrentController> TorrentController::Create(TorrentControllerOptions options) {
    return std::shared_ptr<TorrentController>(new TorrentController(std::move(options)));
}

// A missing option is replaced: the process-wide settings, a new tracker, a notifier that logs.
// The queue is built from settings_, and members are initialised in the order the class declares
// them, so settings_ has to be declared before queue_.
TorrentController::TorrentController(TorrentControllerOptions options)
    : options_(std::move(options)),
      settings_(options_.Settings ? options_.Settings : DataModel::SerializableEngineSettings::Instance()),
      tracker_(options_.Tracker ? options_.Tracker : std::make_shared<Analytics::Tracker>()),
      toasts_(options_.Toasts ? options_.Toasts : std::make_shared<LogToastNotifier>()),
      defaultTorrentSettings_(std::make_shared<Client::TorrentSettings>()), queue_(settings_) {
    // One settings object, passed to each manager this controller creates.
    defaultTorrentSettings_->UploadSlots.store(4);
    defaultTorrentSettings_->MaxConnections.store(150);
    defaultTorrentSettings_->MaxDownloadSpeed.store(0);
    defaultTorrentSettings_->MaxUploadSpeed.store(0);
    defaultTorrentSettings_->InitialSeedingEnabled.store(false);
}

// Everything is moved out under the lock and called after it is released, so neither a cancel nor
// a disposal runs with the mutex held. By now the weak references in the callbacks no longer give
// a controller, so late events do nothing.
TorrentController::~TorrentController() {
    shuttingDown_.store(true);
    std::function<void()> cancel;
    std::shared_ptr<ClientEngine> engine;
    std::vector<std::function<void()>> unsubscribers;
    {
        std::lock_guard lock(mutex_);
        cancel = std::move(cancelSaveTimer_);
        engine = std::move(engine_);
        unsubscribers.swap(unsubscribers_);
    }
    if (cancel)
        cancel();
    for (auto& unsubscribe : unsubscribers)
        unsubscribe();
    // Dispose is called only from outside the engine's loop thread. Its failure is logged here
    // because an exception leaving a destructor would end the program.
    if (engine && !ClientEngine::MainLoop().IsInLoop()) {
        try {
            engine->Dispose();
        } catch (...) {
            Platform::LogCurrentFailure("Disposing the engine failed: ");
        }
    }
}

std::string TorrentController::TorrentsFolder() {
    return Platform::ApplicationData::LocalFolder() + "/" + TorrentsFolderName;
}

// ---- Initialisation ---------------------------------------------------------------

Platform::Task<void> TorrentController::EnsureInitializedAsync() {
    // Callers share one task: while it runs, and after it succeeded, the same task is returned.
    // Only a failed one is replaced, so the next call tries the initialisation again.
    std::lock_guard lock(mutex_);
    if (initTask_ && !(initTask_->IsCompleted() && initTask_->IsFaulted()))
        return *initTask_;
    std::weak_ptr<TorrentController> weak = weak_from_this();
    // The task holds no strong reference while it waits to run. If the controller is gone by then,
    // the task fails with ObjectDisposedException.
    initTask_ = Platform::RunTask([weak] {
        auto self = weak.lock();
        if (!self)
            throw Platform::ObjectDisposedException("TorrentController");
        try {
            self->InitCore();
        } catch (...) {
            VidavOvudaDirovo::Log.Critical("Exception in Init");
            VidavOvudaDirovo::Log.Critical(FullText(std::current_exception()));
            throw;
        }
    });
    return *initTask_;
}

// The order matters: engine and listen endpoint first, then history and DHT, then the saved
// torrents, and last the timer and the queue. A failing side step is logged and the start goes on,
// while an exception elsewhere fails the task and leaves the controller uninitialised.
void TorrentController::InitCore() {
    // Side step: a folder that cannot be checked leaves SavePath as it is.
    try {
        DownloadFolderAccess::CheckDownloadFolderAccess(*settings_, options_.FolderUi.get());
    } catch (...) {
        LogFailure("Exception in Init: the download folder check failed");
    }

    // The restore below lists this folder. Leftover temporaries are cleared from both folders
    // because saved files live in both.
    fs::create_directories(TorrentsFolder());
    AtomicFile::RemoveStaleTemporaries(TorrentsFolder());
    AtomicFile::RemoveStaleTemporaries(Platform::ApplicationData::LocalFolder());

    std::shared_ptr<ClientEngine> engine;
    {
        std::lock_guard lock(mutex_);
        engine = engine_;
    }
    // After a failed attempt the engine may already exist, because engine_ is set before later
    // steps that can throw. A retry reuses it, and its event handlers are not subscribed twice.
    if (!engine) {
        engine = ClientEngine::Create(settings_, std::make_shared<Client::DiskWriter>(10));
        if (options_.LocalPeerDiscovery)
            engine->RegisterLocalPeerDiscovery(std::make_shared<NAT::LocalPeerListener>(engine),
                                               std::make_shared<NAT::LocalPeerManager>());
        // The controller owns the engine, so a strong reference in these handlers would form a
        // cycle and the destructor would never run.
        std::weak_ptr<TorrentController> weak = weak_from_this();
        const auto registered =
            engine->TorrentRegistered.Subscribe([weak](const Client::TorrentEventArgs& args) {
                if (auto self = weak.lock())
                    self->OnRegistered(args);
            });
        const auto unregistered =
            engine->TorrentUnregistered.Subscribe([weak](const Client::TorrentEventArgs& args) {
                if (auto self = weak.lock())
                    self->OnUnregistered(args);
            });
        const auto critical = engine->CriticalException.Subscribe([](const std::exception_ptr& failure) {
            VidavOvudaDirovo::Log.Critical("Engine critical exception");
            VidavOvudaDirovo::Log.Critical(FullText(failure));
        });
        const auto stats = engine->StatsUpdate.Subscribe([weak](const Client::EngineStatsEventArgs&) {
            if (auto self = weak.lock(); self && !self->StatsUpdated.Empty())
                self->StatsUpdated.Raise();
        });
        // The tokens are stored in a closure for the destructor. It refers to the engine weakly,
        // so the stored closure does not prolong the engine's life.
        std::weak_ptr<ClientEngine> weakEngine = engine;
        std::lock_guard lock(mutex_);
        unsubscribers_.push_back([weakEngine, registered, unregistered, critical, stats] {
            if (auto e = weakEngine.lock()) {
                e->TorrentRegistered.Unsubscribe(registered);
                e->TorrentUnregistered.Unsubscribe(unregistered);
                e->CriticalException.Unsubscribe(critical);
                e->StatsUpdate.Unsubscribe(stats);
            }
        });
        engine_ = engine;
    }
    // The port is read once here, on a retry as well. The DHT below is created for the same
    // endpoint.
    const Platform::IPEndPoint endpoint(options_.ListenAddress, settings_->ListenPort());
    engine->ChangeListenEndpoint(endpoint);

    // Side step: an unreadable history is replaced by an empty one that is
    // never saved, so the user's file is not overwritten by this process.
    std::shared_ptr<DataModel::TorrentHistoryController> history;
    // When false, SaveAllNow still updates the history in memory but leaves its file out of the
    // batch.
    bool historyWritable = true;
    try {
        history = DataModel::TorrentHistoryController::Load();
    } catch (...) {
        LogFailure("Exception in Init: the download history could not be loaded");
        history = std::make_shared<DataModel::TorrentHistoryController>(DataModel::TorrentHistory{});
        historyWritable = false;
    }
    std::weak_ptr<TorrentController> weak = weak_from_this();
    history->RateAppNotificationRequested.Subscribe([weak] {
        if (auto self = weak.lock())
            self->RateAppNotificationRequested.Raise();
    });
    {
        std::lock_guard lock(mutex_);
        history_ = history;
        historyWritable_ = historyWritable;
    }

    // Side step: the DHT. Without one, the saved nodes are kept as they are.
    std::optional<std::vector<std::uint8_t>> nodes;
    try {
        // A missing file gives none, and the DHT is then started without saved nodes.
        nodes = SettingsStore::ReadBytes(DhtNodesFileName);
    } catch (...) {
        nodes.reset();
    }
    if (options_.Dht.Create) {
        try {
            auto dht = options_.Dht.Create(endpoint);
            // dht_ is set only after registering and starting have succeeded. SaveAllNow asks dht_
            // for nodes, so after a failed start the nodes file is not rewritten.
            if (dht) {
                engine->RegisterDht(dht);
                dht->Start(nodes);
                std::lock_guard lock(mutex_);
                dht_ = dht;
            }
        } catch (...) {
            LogFailure("Exception in Init: the DHT could not be started");
        }
    }

    try {
        if (!settings_->SavePath().empty())
            fs::create_directories(settings_->SavePath());
    } catch (...) {
        LogFailure("Exception in Init: the download folder could not be created");
    }

    // The timer is armed only after this returns, so no periodic save runs with just a part of the
    // torrents registered. StartQueuedTorrents also needs the whole list to choose from.
    RestoreTorrents();

    initialized_.store(true);
    ArmSaveTimer();
    StartQueuedTorrents();
    VidavOvudaDirovo::Log.Info("End Init()");
}

void TorrentController::RestoreTorrents() {
    // A pending link's file ends in ".torrent.magnet", which does not match ".torrent", so each
    // file lands in at most one list. Settings and fast resume files match neither. If the folder
    // cannot be listed, the error code keeps the iteration from throwing and nothing is restored.
    std::vector<std::string> torrents;
    std::vector<std::string> magnets;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(TorrentsFolder(), error)) {
        if (!entry.is_regular_file(error))
            continue;
        const std::string path = entry.path().string();
        if (EndsWith(path, ".torrent"))
            torrents.push_back(path);
        else if (EndsWith(path, ".torrent.magnet"))
            magnets.push_back(path);
    }
    // A stable order, so that of two copies of one torrent the same one wins at every start.
    std::sort(torrents.begin(), torrents.end());
    std::sort(magnets.begin(), magnets.end());

    // Reading and parsing run on the worker pool, in chunks; registering then
    // goes in the sorted order, so the first of two copies always wins.
    constexpr std::size_t Chunk = 32;
    std::vector<Platform::Task<std::vector<Preloaded>>> reads;
    // 70 files give parts of 32, 32 and 6, each read by its own task.
    for (std::size_t start = 0; start < torrents.size(); start += Chunk) {
        const std::vector<std::string> part(torrents.begin() + start,
                                            torrents.begin() + std::min(torrents.size(), start + Chunk));
        reads.push_back(Platform::RunTask([this, part] {
            std::vector<Preloaded> loaded;
            for (const auto& path : part) {
                Preloaded entry;
                entry.Path = path;
                // A failure is kept with its entry, so one broken file does not cost the other
                // files of its part. RestoreOne throws it again inside its own try block and logs
                // it there.
                try {
                    entry.Torrent = Common::Torrent::Load(path);
                    entry.Settings = LoadTorrentSettings(BaseName(path) + ".settings");
                } catch (...) {
                    entry.Failure = std::current_exception();
                }
                loaded.push_back(std::move(entry));
            }
            return loaded;
        }));
    }
    // Files with metadata go before links, so that a link whose .torrent already exists is
    // recognised and dropped. Taking the tasks in the order they were created keeps the sorted
    // order, whichever read ends first.
    for (auto& read : reads)
        for (auto& entry : read.Get())
            RestoreOne(entry.Path, false, &entry);
    for (const auto& path : magnets)
        RestoreOne(path, true, nullptr);
}

void TorrentController::RestoreOne(const std::string& path, bool magnet, const Preloaded* preloaded) {
    auto engine = Engine();
    try {
        std::shared_ptr<TorrentManager> manager;
        std::string fileName = BaseName(path);
        std::optional<SerializableTorrentSettings> settings;
        if (!magnet) {
            if (preloaded && preloaded->Failure)
                std::rethrow_exception(preloaded->Failure);
            auto torrent = preloaded ? preloaded->Torrent : Common::Torrent::Load(path);
            settings = preloaded ? preloaded->Settings : LoadTorrentSettings(fileName + ".settings");
            // A second copy of a torrent already held is skipped, and its files stay on disk.
            if (engine->Contains(torrent))
                return;
            std::string folder = settings_->SavePath();
            // Settings written while it was a magnet link waiting for its
            // metadata (killed before they were written again) name the folder
            // it was added into, not yet its own folder inside it, and give the
            // link's display name, not one the user chose.
            if (settings && (!settings->TorrentFilesSettings || settings->TorrentFilesSettings->empty())) {
                // A pending link saved with "/data" gets its manager created in "/data", as if it
                // were being added there now.
                if (settings->DownloadFolder && !settings->DownloadFolder->empty())
                    folder = *settings->DownloadFolder;
                // Both are cleared so that UpdateTorrentManager replaces neither the folder the
                // manager chose nor the torrent's own name.
                settings->DownloadFolder.reset();
                settings->TorrentName.reset();
            }
            manager = TorrentManager::Create(torrent, folder, defaultTorrentSettings_);
        } else {
            const auto bytes = ReadWholeFile(path);
            std::string text(bytes.begin(), bytes.end());
            // The saves end the link with a newline, which is not part of it.
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
                text.pop_back();
            Common::MagnetLink link(text);
            // "x.torrent.magnet" becomes "x.torrent", the base to which ".settings" is added
            // below.
            fileName = fileName.substr(0, fileName.size() - std::string_view(".magnet").size());
            if (!link.InfoHash())
                throw Platform::ArgumentException("The magnet link has no info hash", "link");
            if (Find(*link.InfoHash())) {
                // Its metadata arrived and its .torrent was loaded: the pending form is done with.
                SettingsStore::DeleteAsync(path).Wait();
                return;
            }
            manager = TorrentManager::Create(link, settings_->SavePath(), defaultTorrentSettings_,
                                             TorrentsFolder() + "/" + fileName);
            settings = LoadTorrentSettings(fileName + ".settings");
        }
        // Settings and fast resume are applied before registering and starting, so the torrent
        // begins with its saved folder, priorities and pieces. Without settings the manager keeps
        // the values it was created with.
        if (settings)
            UpdateTorrentManager(*manager, *settings);
        // A link has no piece list yet, so it has no fast resume to load.
        if (!magnet)
            LoadFastResume(manager, fileName + ".fastresume");
        engine->Register(manager);
        RestoreTorrentState(manager, settings);
    } catch (...) {
        LogFailure("Error loading torrent");
    }
}

// None means a missing file (not logged), a text that is not a settings document, or an exception
// (both logged). The restore treats these alike: the torrent keeps its defaults and is started.
std::optional<SerializableTorrentSettings>
TorrentController::LoadTorrentSettings(const std::string& fileName) {
    try {
        const std::string path = std::string(TorrentsFolderName) + "/" + fileName;
        // Reading through the store also records the bytes, so a save that gives the same text
        // writes nothing.
        const auto bytes = SettingsStore::ReadBytes(path);
        if (!bytes)
            return std::nullopt;
        auto settings = SerializableTorrentSettings::FromXml(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (!settings)
            VidavOvudaDirovo::Log.Error("failed to load torrent state");
        return settings;
    } catch (...) {
        LogFailure("failed to load torrent state");
        return std::nullopt;
    }
}

// A missing or broken record is not fatal: it is logged as a warning and the torrent is registered
// without it. The result tells whether a record was applied; the restore ignores it.
bool TorrentController::LoadFastResume(const std::shared_ptr<TorrentManager>& manager,
                                       const std::string& fileName) {
    try {
        const auto bytes = SettingsStore::ReadBytes(std::string(TorrentsFolderName) + "/" + fileName);
        // Thrown so that a missing file takes the same logged path as a damaged one.
        if (!bytes)
            throw Platform::FileNotFoundException("Could not find file '" + fileName + "'");
        const auto dictionary = BEncoding::BEncodedValue::Decode<BEncoding::BEncodedDictionary>(*bytes);
        const Common::FastResume record(*dictionary);
        // The file is found by name only, so the hash is compared before its pieces are accepted
        // as this torrent's.
        if (record.InfoHash() != manager->InfoHash())
            return false;
        manager->LoadFastResume(record);
        return true;
    } catch (...) {
        VidavOvudaDirovo::Log.Warn("failed to load torrent fast resume data for: " + manager->Name());
        VidavOvudaDirovo::Log.Warn(FullText(std::current_exception()));
        return false;
    }
}

// Applies saved settings to a manager that is not registered yet. Empty or absent texts leave the
// manager's values alone, while StopOnComplete and the queue number are always set.
void TorrentController::UpdateTorrentManager(TorrentManager& manager,
                                             const SerializableTorrentSettings& settings) {
    // Taken before SetSavePath, because the files below are moved from this folder to the new one.
    const std::string oldSavePath = manager.SavePath();
    if (settings.DownloadFolder && !settings.DownloadFolder->empty())
        manager.SetSavePath(*settings.DownloadFolder);
    // A pending magnet link's saved name is only its display name: the
    // metadata's own name is to take its place when it arrives.
    if (settings.TorrentName && !settings.TorrentName->empty() && manager.Torrent())
        manager.SetName(*settings.TorrentName);
    manager.SetStopOnComplete(settings.StopOnComplete.value_or(false));
    const auto files = manager.Files();
    if (settings.TorrentFilesSettings && !files.empty()) {
        for (const auto& entry : *settings.TorrentFilesSettings) {
            // Entries are matched by the file's path in the torrent, not by position. An entry
            // without a path, or with an unknown one, is logged and skipped, and that file keeps
            // its priority.
            const auto found = std::find_if(files.begin(), files.end(), [&](const auto& file) {
                return entry.FilePath && file->Path() == *entry.FilePath;
            });
            if (found == files.end()) {
                VidavOvudaDirovo::Log.Error("UpdateTorrentManager: matching torrentFile is not found");
                VidavOvudaDirovo::Log.Error("UpdateTorrentManager: torrentFileSettings.FilePath = " +
                                            entry.FilePath.value_or(""));
                continue;
            }
            (*found)->SetPriority(entry.Priority);
            // Re-rooted under the saved folder, keeping the name the engine gave the file.
            const std::string& full = (*found)->FullPath();
            // With the folder changed from "/data/Show" to "/media/Show", "/data/Show/s1/a.mkv"
            // becomes "/media/Show/s1/a.mkv". A file that is not below the old folder keeps its
            // path.
            if (manager.SavePath() != oldSavePath && IsInside(full, oldSavePath))
                (*found)->SetFullPath(
                    (fs::path(manager.SavePath()) / fs::path(full).lexically_relative(oldSavePath)).string());
        }
    }
    // None is passed on as well, which clears the queue number.
    manager.SetQueueOrder(settings.QueuedPriority);
}

void TorrentController::RestoreTorrentState(const std::shared_ptr<TorrentManager>& manager,
                                            const std::optional<SerializableTorrentSettings>& settings) {
    // A torrent without readable settings is treated as if it had been downloading. A stopped one
    // is left alone here; if it carries a queue number, the queue run at the end of InitCore can
    // start it.
    const auto saved = settings ? settings->State : TorrentState::Downloading;
    if (saved == TorrentState::Stopped || saved == TorrentState::Stopping)
        return;
    // A magnet link without its metadata starts fetching it.
    manager->Start();
    // A paused torrent is started first and then paused. If it is not yet downloading or seeding,
    // for instance still hashing, its key is noted and OnTorrentStateChanged pauses it when the
    // hash check ends.
    if (saved == TorrentState::Paused && manager->Torrent()) {
        const auto state = manager->State();
        if (state == TorrentState::Downloading || state == TorrentState::Seeding) {
            manager->Pause();
        } else {
            std::lock_guard lock(mutex_);
            pauseAfterHashing_.insert(manager->InfoHash().ToString());
        }
    }
}

// ---- State --------------------------------------------------------------------------

std::shared_ptr<ClientEngine> TorrentController::Engine() const {
    std::lock_guard lock(mutex_);
    return engine_;
}

// Null until InitCore has set it, like Engine.
std::shared_ptr<DataModel::TorrentHistoryController> TorrentController::History() const {
    std::lock_guard lock(mutex_);
    return history_;
}

// An empty list before the engine exists, so callers can loop over it without a check.
std::vector<std::shared_ptr<TorrentManager>> TorrentController::Torrents() const {
    auto engine = Engine();
    return engine ? engine->Torrents() : std::vector<std::shared_ptr<TorrentManager>>{};
}

std::vector<TorrentSnapshot> TorrentController::Snapshot() const {
    auto engine = Engine();
    if (!engine)
        return {};
    // All rows are read in one job on the engine loop, so they describe the same moment. The
    // caller waits until the loop has run it.
    return ClientEngine::MainLoop().QueueWaitJob([engine] {
        std::vector<TorrentSnapshot> rows;
        for (const auto& manager : engine->Torrents()) {
            TorrentSnapshot row;
            row.Manager = manager;
            row.Name = manager->Name();
            row.State = manager->State();
            row.HasMetadata = manager->Torrent() != nullptr;
            // Without metadata there are no pieces to count, so the progress is 0.
            row.Progress = row.HasMetadata ? manager->Bitfield()->PercentComplete() : 0.0;
            row.QueueNumber = manager->QueueOrder();
            rows.push_back(std::move(row));
        }
        return rows;
    });
}

std::int64_t TorrentController::TotalDownloadSpeed() const {
    auto engine = Engine();
    return engine ? engine->TotalDownloadSpeed() : 0;
}

std::int64_t TorrentController::TotalUploadSpeed() const {
    auto engine = Engine();
    return engine ? engine->TotalUploadSpeed() : 0;
}

bool TorrentController::IsWriteBufferOverLimit() const {
    auto engine = Engine();
    return engine ? engine->IsWriteBufferOverLimit() : false;
}

// A linear search by info hash; null when nothing matches or there is no engine.
std::shared_ptr<TorrentManager> TorrentController::Find(const Common::InfoHash& infoHash) const {
    for (const auto& manager : Torrents())
        if (manager->InfoHash() == infoHash)
            return manager;
    return nullptr;
}

void TorrentController::RequireEngine() const {
    if (!Engine())
        throw Common::TorrentException("The torrent engine is not running");
}

// Gives the base name to which the settings, fast resume and magnet suffixes are added, so saving,
// restoring and removing agree only while they all use it. The torrent's own path comes first,
// then the place where a link's .torrent will be stored. With neither, the name is the hash in hex
// plus ".torrent".
std::string TorrentController::TorrentFileNameOf(const TorrentManager& manager) {
    if (const auto& torrent = manager.Torrent(); torrent && !torrent->TorrentPath().empty())
        return BaseName(torrent->TorrentPath());
    if (const auto& save = manager.TorrentSave(); save && !save->empty())
        return BaseName(*save);
    return manager.InfoHash().ToHex() + ".torrent";
}

// ---- Engine events ------------------------------------------------------------------

void TorrentController::OnRegistered(const Client::TorrentEventArgs& args) {
    const auto& manager = args.TorrentManager();
    const std::string key = manager->InfoHash().ToString();
    // The manager's events hold this callback, so it refers to the controller weakly and does not
    // keep it alive.
    std::weak_ptr<TorrentController> weak = weak_from_this();
    const auto token =
        manager->TorrentStateChanged.Subscribe([weak](const Client::TorrentStateChangedEventArgs& e) {
            if (auto self = weak.lock())
                self->OnTorrentStateChanged(e);
        });
    std::optional<std::uint64_t> metadataToken;
    // Only a link waits for metadata. The manager is captured weakly, because a strong reference
    // stored in its own event would keep it alive for good.
    if (!manager->Torrent()) {
        std::weak_ptr<TorrentManager> weakManager = manager;
        metadataToken = manager->MetadataReceived.Subscribe([weak, weakManager] {
            auto self = weak.lock();
            auto received = weakManager.lock();
            if (self && received)
                self->OnMetadataReceived(received);
        });
    }
    {
        std::lock_guard lock(mutex_);
        // A torrent added again after a removal has to lose its mark, or the save jobs would go on
        // skipping it.
        removed_.erase(key);
        stateTokens_[key] = token;
        if (metadataToken)
            metadataTokens_[key] = *metadataToken;
    }
    // Raised after the lock is released, so a handler may call back into the controller.
    TorrentRegistered.Raise(args);
}

// The reverse of OnRegistered. The tokens leave the maps under the lock and are unsubscribed
// outside it. The idle and pause marks go too, so a torrent added later with the same hash does
// not inherit them.
void TorrentController::OnUnregistered(const Client::TorrentEventArgs& args) {
    const auto& manager = args.TorrentManager();
    const std::string key = manager->InfoHash().ToString();
    std::optional<std::uint64_t> token;
    std::optional<std::uint64_t> metadataToken;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = stateTokens_.find(key); found != stateTokens_.end()) {
            token = found->second;
            stateTokens_.erase(found);
        }
        if (const auto found = metadataTokens_.find(key); found != metadataTokens_.end()) {
            metadataToken = found->second;
            metadataTokens_.erase(found);
        }
        idleFastResumeSaved_.erase(key);
        pauseAfterHashing_.erase(key);
    }
    if (token)
        manager->TorrentStateChanged.Unsubscribe(*token);
    if (metadataToken)
        manager->MetadataReceived.Unsubscribe(*metadataToken);
    TorrentUnregistered.Raise(args);
}

void TorrentController::OnMetadataReceived(const std::shared_ptr<TorrentManager>& manager) {
    const std::string key = manager->InfoHash().ToString();
    {
        // A torrent already removed must not get its settings file written again.
        std::lock_guard lock(mutex_);
        if (removed_.count(key))
            return;
    }
    auto engine = Engine();
    if (!engine || engine->Disposed())
        return;
    // The engine starts the torrent as soon as its metadata is in; when the
    // download slots are full it goes back to wait with a queue number.
    try {
        // The check runs on the loop, where the list of torrents and their states hold still. The
        // engine is compared first, because the manager may have been unregistered in the
        // meantime.
        const bool wait = ClientEngine::MainLoop().QueueWaitJob([this, engine, manager] {
            return manager->Engine() == engine && queue_.ShouldQueue(*manager, engine->Torrents());
        });
        if (wait)
            manager->StopAndWait();
    } catch (...) {
        LogFailure("failed to queue torrent manager");
    }
    // The engine wrote "<hash>.torrent": the pending form is done with, and the
    // settings now carry the files. A kill in between is mended at the next
    // start, which prefers the .torrent and drops the link.
    SettingsStore::DeleteAsync(std::string(TorrentsFolderName) + "/" + TorrentFileNameOf(*manager) +
                               ".magnet");
    // The new record has metadata and so carries no link text; this save does not bring the
    // deleted link file back.
    SaveTorrentSettingsAsync(manager);
}

void TorrentController::OnTorrentStateChanged(const Client::TorrentStateChangedEventArgs& args) {
    // Subscribers hear of the change before the controller reacts to it.
    TorrentStateChanged.Raise(args);
    const auto manager = args.TorrentManager();
    const auto oldState = args.OldState();
    const auto newState = args.NewState();
    std::weak_ptr<TorrentController> weak = weak_from_this();

    // Only a real download counts as completed. A hash check that finds everything present goes
    // from Hashing to Seeding and raises nothing here.
    if (oldState == TorrentState::Downloading && newState == TorrentState::Seeding) {
        DownloadCompleted.Raise(manager);
        // StopAction waits for the torrent to stop, so it is handed to RunSafe and not called
        // inside the event.
        if (manager->StopOnComplete())
            Platform::TaskExtensions::RunSafe([weak, manager] {
                if (auto self = weak.lock())
                    self->StopAction(manager);
            });
    }
    // Its pieces may change from now on: the next save writes its fast resume
    // again, even when it is idle again by then.
    if (newState == TorrentState::Downloading || newState == TorrentState::Hashing) {
        std::lock_guard lock(mutex_);
        idleFastResumeSaved_[manager->InfoHash().ToString()] = false;
    }
    if (newState == TorrentState::Error) {
        if (const auto& error = manager->Error())
            tracker_->TrackEvent("error", "torrentmanager", FullText(error->Exception()), 1);
    }
    // The counterpart of the note left by RestoreTorrentState. Erasing and testing in one step
    // makes it work once, so a later hash check does not pause the torrent again.
    if (oldState == TorrentState::Hashing &&
        (newState == TorrentState::Downloading || newState == TorrentState::Seeding)) {
        bool pause = false;
        {
            std::lock_guard lock(mutex_);
            pause = pauseAfterHashing_.erase(manager->InfoHash().ToString()) > 0;
        }
        if (pause)
            Platform::TaskExtensions::RunSafe([manager] { manager->Pause(); });
    }
    // A download slot freed: completion, stop, error, a hash check that ended.
    const auto active = [](TorrentState state) {
        return state == TorrentState::Downloading || state == TorrentState::Hashing;
    };
    // Downloading to Paused or Hashing to Seeding frees a slot. Hashing to Downloading does not,
    // as both states hold one.
    if (active(oldState) && !active(newState))
        Platform::TaskExtensions::RunSafe([weak] {
            if (auto self = weak.lock())
                self->StartQueuedTorrents();
        });
}

// ---- Download queue -------------------------------------------------------------------

void TorrentController::AddTorrentManager(const std::shared_ptr<TorrentManager>& manager, bool force) {
    // Starts a registered torrent or leaves it to the queue; force skips the queue check.
    auto engine = Engine();
    if (!engine)
        throw Common::TorrentException("The torrent engine is not running");
    // The check and the start share one loop job. Otherwise two torrents added together could both
    // see the last free slot and both start.
    ClientEngine::MainLoop().QueueWaitTask([this, engine, manager, force] {
        // Fetching a magnet link's metadata takes no download slot: the queue
        // decides when the metadata has arrived.
        if (!force && manager->Torrent() && queue_.ShouldQueue(*manager, engine->Torrents()))
            return;
        manager->Start();
    });
}

// Called wherever a slot may have become free. Before the engine exists or after it is disposed,
// it does nothing.
void TorrentController::StartQueuedTorrents() {
    auto engine = Engine();
    if (!engine || engine->Disposed())
        return;
    ClientEngine::MainLoop().QueueWaitTask(
        [this, engine] { queue_.StartQueuedTorrents(engine->Torrents()); });
}

// ---- Adding -----------------------------------------------------------------------------

Platform::Task<std::shared_ptr<TorrentManager>>
TorrentController::AddTorrentFileAsync(const std::string& path) {
    // Copies the file into the torrents folder, loads the copy and returns a manager that is not
    // registered yet. The caller then passes it to OpenLoadedTorrentAsync to keep it or to
    // DiscardLoadedTorrentAsync to delete the copy.
    auto self = shared_from_this();
    return Platform::RunTask([self, path]() -> std::shared_ptr<TorrentManager> {
        self->EnsureInitializedAsync().Get();
        self->RequireEngine();
        std::string name = BaseName(path);
        // Leading dots are dropped and the suffix is added when missing: ".movie" becomes
        // "movie.torrent". The restore finds files by that suffix.
        while (!name.empty() && name.front() == '.')
            name.erase(0, 1);
        if (!EndsWith(name, ".torrent"))
            name += ".torrent";
        const std::string target = TorrentsFolder() + "/" + name;
        // An early refusal by file name, before anything is read. The same torrent under another
        // name is caught later by its content in CreateTorrentManagerAsync.
        if (fs::exists(target))
            throw Common::TorrentException(SameTorrentIsAdded);
        self->tracker_->TrackEvent("torrent", "added", name, 1);
        std::vector<std::uint8_t> bytes;
        try {
            // A source that cannot be read is reported as a broken torrent, with the real cause
            // attached.
            bytes = ReadWholeFile(path);
        } catch (...) {
            throw Common::TorrentException(BrokenTorrent, std::current_exception());
        }
        // The copy goes through the save executor like every other write; the
        // name is checked again there, so two adds of one name cannot both copy.
        const bool copied = SaveExecutor::Instance()
                                .SubmitJob<bool>([target, bytes] {
                                    if (fs::exists(target))
                                        return false;
                                    AtomicFile::Write(target, bytes);
                                    return true;
                                })
                                .Get();
        if (!copied)
            throw Common::TorrentException(SameTorrentIsAdded);
        std::shared_ptr<Common::Torrent> torrent;
        try {
            // The copy is loaded, not the source, because later steps name and delete files by the
            // torrent's path.
            torrent = Common::Torrent::Load(target);
        } catch (...) {
            auto failure = std::current_exception();
            // If the copy stayed, the next attempt with this name would be refused as already
            // added.
            SettingsStore::DeleteAsync(target).Wait();
            throw Common::TorrentException(BrokenTorrent, failure);
        }
        self->tracker_->TrackEvent("torrent", "added", name, 1);
        try {
            return self->CreateTorrentManagerAsync(torrent).Get();
        } catch (...) {
            // Refused (another copy of a torrent already held): no copy is left behind.
            SettingsStore::DeleteAsync(target).Wait();
            throw;
        }
    });
}

// The variant that does not fail: an error is logged and the result is a null manager, which the
// caller has to test for.
Platform::Task<std::shared_ptr<TorrentManager>>
TorrentController::TryAddTorrentFileAsync(const std::string& path) {
    auto added = AddTorrentFileAsync(path);
    return added.ContinueWith([](const Platform::Task<std::shared_ptr<TorrentManager>>& done) {
        if (auto failure = done.Exception()) {
            VidavOvudaDirovo::Log.Error("Failed to add new torrent");
            VidavOvudaDirovo::Log.Error(FullText(failure));
            return std::shared_ptr<TorrentManager>();
        }
        return done.Get();
    });
}

// Creates a manager without registering it. The duplicate check is an early answer only; another
// add may still get in before OpenLoadedTorrentAsync registers this one, and Register then
// decides.
Platform::Task<std::shared_ptr<TorrentManager>>
TorrentController::CreateTorrentManagerAsync(std::shared_ptr<Common::Torrent> torrent) {
    auto self = shared_from_this();
    return Platform::RunTask([self, torrent]() -> std::shared_ptr<TorrentManager> {
        self->EnsureInitializedAsync().Get();
        self->RequireEngine();
        if (!torrent)
            throw Common::TorrentException(BrokenTorrent);
        if (self->Engine()->Contains(torrent))
            throw Common::TorrentException(SameTorrentIsAdded);
        auto manager =
            TorrentManager::Create(torrent, self->settings_->SavePath(), self->defaultTorrentSettings_);
        // Copied from the app's switch once, at creation. From here on the torrent has its own
        // value, which its settings file keeps.
        manager->SetStopOnComplete(self->settings_->StopTorrentOnComplete());
        return manager;
    });
}

// The second half of adding a file: registers the manager, starts or queues it, and saves its
// settings.
Platform::Task<void> TorrentController::OpenLoadedTorrentAsync(std::shared_ptr<TorrentManager> manager) {
    auto self = shared_from_this();
    return Platform::RunTask([self, manager] {
        if (!manager)
            throw Platform::ArgumentNullException("manager");
        self->RequireEngine();
        try {
            // Whatever makes Register fail is reported as a duplicate with the cause attached. The
            // copy is deleted first, so that the next start does not restore a torrent the user
            // was refused.
            self->Engine()->Register(manager);
        } catch (...) {
            auto failure = std::current_exception();
            if (manager->Torrent() && !manager->Torrent()->TorrentPath().empty())
                SettingsStore::DeleteAsync(manager->Torrent()->TorrentPath()).Wait();
            throw Common::TorrentException(SameTorrentIsAdded, failure);
        }
        // Done before the save, so the file holds the resulting state and queue number.
        self->AddTorrentManager(manager, false);
        self->SaveTorrentSettingsAsync(manager).Wait();
    });
}

// Drops a loaded torrent the user did not confirm by deleting its copy. The path of that copy is
// absolute, and the store uses such paths unchanged. Without a path there is nothing to do.
Platform::Task<void> TorrentController::DiscardLoadedTorrentAsync(std::shared_ptr<TorrentManager> manager) {
    if (!manager || !manager->Torrent() || manager->Torrent()->TorrentPath().empty())
        return Platform::Task<void>::Completed();
    return SettingsStore::DeleteAsync(manager->Torrent()->TorrentPath());
}

// Adds a link in one step. The metadata is fetched first, and the data download begins only after
// it has arrived.
Platform::Task<std::shared_ptr<TorrentManager>>
TorrentController::AddMagnetLinkAsync(const Common::MagnetLink& link) {
    auto self = shared_from_this();
    return Platform::RunTask([self, link]() -> std::shared_ptr<TorrentManager> {
        self->EnsureInitializedAsync().Get();
        self->RequireEngine();
        if (!link.InfoHash())
            throw Platform::ArgumentNullException("infoHash");
        // Covers links and full torrents alike, since both are compared by info hash.
        if (self->Find(*link.InfoHash()))
            throw Common::TorrentException(SameTorrentIsAdded);
        // Named by the info hash: two links never share a name, and the
        // metadata, once it arrives, lands where the restore looks for it.
        const std::string save = TorrentsFolder() + "/" + link.InfoHash()->ToHex() + ".torrent";
        auto manager =
            TorrentManager::Create(link, self->settings_->SavePath(), self->defaultTorrentSettings_, save);
        manager->SetStopOnComplete(self->settings_->StopTorrentOnComplete());
        try {
            self->Engine()->Register(manager);
        } catch (...) {
            throw Common::TorrentException(SameTorrentIsAdded, std::current_exception());
        }
        // Forced, because fetching metadata takes no download slot. OnMetadataReceived asks the
        // queue later.
        self->AddTorrentManager(manager, true);
        // Writes the settings and the link text, from which the next start can restore the link
        // even if no metadata has come.
        self->SaveTorrentSettingsAsync(manager).Wait();
        return manager;
    });
}

// An error is only logged and the task still succeeds, so the caller cannot tell from it whether
// the link was added.
Platform::Task<void> TorrentController::TryAddMagnetLinkAsync(const Common::MagnetLink& link) {
    return AddMagnetLinkAsync(link).ContinueWith(
        [](const Platform::Task<std::shared_ptr<TorrentManager>>& done) {
            if (auto failure = done.Exception()) {
                VidavOvudaDirovo::Log.Error("Failed to add new magnet link");
                VidavOvudaDirovo::Log.Error(FullText(failure));
            }
        });
}

// ---- Named operations ----------------------------------------------------------------------

Platform::Task<void>
TorrentController::PerformActionOnManagers(std::vector<std::shared_ptr<TorrentManager>> managers,
                                           std::function<void(const std::shared_ptr<TorrentManager>&)> action,
                                           std::string name) {
    // Handles the managers one after another, each in its own try block, so a failure is logged
    // and the rest still get their turn. The settings are saved after each action that did not
    // throw. The returned task does not report single failures.
    auto self = shared_from_this();
    return Platform::RunTask([self, managers = std::move(managers), action = std::move(action), name] {
        for (const auto& manager : managers) {
            try {
                action(manager);
                self->SaveTorrentSettingsAsync(manager).Wait();
            } catch (...) {
                LogFailure("failed to " + name + " torrent manager");
            }
        }
    });
}

Platform::Task<void> TorrentController::Start(std::vector<std::shared_ptr<TorrentManager>> managers) {
    auto self = shared_from_this();
    return PerformActionOnManagers(
        std::move(managers),
        [self](const std::shared_ptr<TorrentManager>& manager) {
            auto engine = self->Engine();
            if (!engine)
                throw Common::TorrentException("The torrent engine is not running");
            ClientEngine::MainLoop().QueueWaitTask([self, engine, manager] {
                // A torrent waiting with a queue number is started by the user ahead of its turn:
                // the number is cleared, it starts whatever the limit says, and the queue is run
                // over the changed list.
                if (manager->QueueOrder()) {
                    manager->SetQueueOrder(std::nullopt);
                    manager->Start();
                    self->queue_.StartQueuedTorrents(engine->Torrents());
                    return;
                }
                // Without a number the limit applies, and with no free slot the torrent stays
                // waiting. A link without metadata is started at once.
                if (manager->Torrent() && self->queue_.ShouldQueue(*manager, engine->Torrents()))
                    return;
                manager->Start();
            });
        },
        "start");
}

// Shared by the stop command and by stop-on-complete.
void TorrentController::StopAction(const std::shared_ptr<TorrentManager>& manager) {
    manager->StopAndWait();
    // Cleared before the queue runs, so the torrent just stopped is not among those waiting for a
    // slot.
    manager->SetQueueOrder(std::nullopt);
    StartQueuedTorrents();
    // Queued but not waited for; it is written from the stopped state unless an idle record was
    // saved before.
    SaveFastResumeAsync(manager);
}

Platform::Task<void> TorrentController::Stop(std::vector<std::shared_ptr<TorrentManager>> managers) {
    auto self = shared_from_this();
    return PerformActionOnManagers(
        std::move(managers),
        [self](const std::shared_ptr<TorrentManager>& manager) { self->StopAction(manager); }, "stop");
}

Platform::Task<void> TorrentController::Pause(std::vector<std::shared_ptr<TorrentManager>> managers) {
    // Nothing is done for the queue here: when a downloading torrent pauses, OnTorrentStateChanged
    // sees the freed slot.
    return PerformActionOnManagers(
        std::move(managers), [](const std::shared_ptr<TorrentManager>& manager) { manager->Pause(); },
        "pause");
}

// True only when each torrent and everything to be deleted with it is gone.
Platform::Task<bool> TorrentController::Remove(std::vector<std::shared_ptr<TorrentManager>> managers,
                                               DeleteMode mode) {
    auto self = shared_from_this();
    return Platform::RunTask([self, managers = std::move(managers), mode] {
        bool removed = true;
        for (const auto& manager : managers) {
            try {
                // RemoveOne stands before the &&, so it runs for each manager even after an
                // earlier one failed.
                removed = self->RemoveOne(manager, mode) && removed;
            } catch (...) {
                LogFailure("failed to remove torrent manager");
                removed = false;
            }
        }
        return removed;
    });
}

// Stops and unregisters the torrent, deletes its saved files and, if asked, its data. It throws
// when the torrent cannot be stopped or unregistered; after that point failures are logged and
// turn the result to false.
bool TorrentController::RemoveOne(const std::shared_ptr<TorrentManager>& manager, DeleteMode mode) {
    if (!manager)
        throw Platform::ArgumentNullException("manager");
    auto engine = Engine();
    if (!engine)
        throw Common::TorrentException("The torrent engine is not running");

    struct Paths {
        std::string TorrentFile;
        std::vector<std::string> Files;
        std::string SavePath;
        bool OwnFolder = false;
    };
    // Names and folders are copied while the torrent is still registered; the deletions below use
    // this copy, not the manager.
    const Paths paths = ClientEngine::MainLoop().QueueWaitJob([manager] {
        Paths p;
        p.TorrentFile = std::string(TorrentsFolderName) + "/" + TorrentFileNameOf(*manager);
        for (const auto& file : manager->Files())
            p.Files.push_back(file->FullPath());
        p.SavePath = manager->SavePath();
        // A torrent with several files has its own folder inside the one it was added into, for
        // example "/data/Show" in "/data". A single file lies directly in the save path.
        p.OwnFolder = manager->Torrent() && manager->Files().size() > 1;
        return p;
    });

    // Stopped first; a stop that ends in Error is stopped once more, which clears it.
    if (manager->State() != TorrentState::Stopped) {
        manager->StopAndWait();
        if (manager->State() == TorrentState::Error)
            manager->Stop();
    }
    manager->SetQueueOrder(std::nullopt);
    engine->Unregister(manager); // throws when the manager could not be unregistered: nothing is deleted
    {
        // Marked before the deletes are queued. A save job that is already running ends before
        // them, and a later one sees the mark and skips the torrent, so its files do not come
        // back.
        std::lock_guard lock(mutex_);
        removed_.insert(manager->InfoHash().ToString());
    }

    bool complete = true;
    // The empty suffix stands for the .torrent itself. Each delete has its own try block, so one
    // failure does not leave the other files behind.
    for (const char* suffix : {"", ".settings", ".fastresume", ".magnet"}) {
        try {
            SettingsStore::DeleteAsync(paths.TorrentFile + suffix).Get();
        } catch (...) {
            LogFailure("failed to remove torrent manager");
            complete = false;
        }
    }

    if (mode == DeleteMode::TorrentAndData) {
        bool dataDeleted = true;
        const fs::path savePath = paths.SavePath;
        // The folder the torrent was added into: never removed, nor anything above it.
        const fs::path root = paths.OwnFolder ? savePath.parent_path() : savePath;
        const fs::path downloadFolder = settings_->SavePath();
        // The descending order puts a folder before its parent, as the longer of two paths with
        // the same beginning compares greater: "/data/Show/s1" comes before "/data/Show".
        std::set<fs::path, std::greater<>> folders;
        for (const auto& file : paths.Files) {
            const fs::path path = fs::path(file).lexically_normal();
            // A path that leads out of the torrent's folder is not deleted, and the result reports
            // the data as not fully removed.
            if (!IsInside(path, savePath)) {
                VidavOvudaDirovo::Log.Error("Not deleting " + file +
                                            ": it lies outside the torrent's folder");
                dataDeleted = false;
                continue;
            }
            std::error_code error;
            fs::remove(path, error);
            // A file that was never created or is already gone counts as deleted.
            if (error && error != std::errc::no_such_file_or_directory) {
                VidavOvudaDirovo::Log.Error("Cannot delete " + file + ": " + error.message());
                dataDeleted = false;
            }
            folders.insert(path.parent_path());
        }
        // Deepest first; rmdir refuses a folder that still holds anything.
        for (auto folder : folders) {
            // For "/data/Show/s1/a.mkv" with root "/data", this tries "/data/Show/s1", then
            // "/data/Show", and stops at "/data", which is not below itself. The current download
            // folder and the folders above it are also kept, even if they are empty.
            while (IsInside(folder, root) && !SamePath(folder, downloadFolder) &&
                   !IsInside(downloadFolder, folder)) {
                // A refusal ends the climb, since the parent then still holds this folder.
                if (::rmdir(folder.c_str()) != 0)
                    break;
                folder = folder.parent_path();
            }
        }
        // The user is told only about data left behind; a saved file that could not be deleted
        // only changes the result.
        if (!dataDeleted) {
            complete = false;
            toasts_->ShowToastNotification(Toasts::Title, DeleteTorrentError);
        }
    }
    // The removed torrent may have held a slot or a place in the queue.
    StartQueuedTorrents();
    return complete;
}

// ---- Saving -----------------------------------------------------------------------------------

TorrentController::SaveRecord TorrentController::RecordOf(const std::shared_ptr<TorrentManager>& manager) {
    // Must run on the engine loop, as both callers arrange, so that state, files and piece counts
    // belong together.
    SaveRecord record;
    record.Manager = manager;
    record.Key = manager->InfoHash().ToString();
    record.FileName = TorrentFileNameOf(*manager);
    record.HasMetadata = manager->Torrent() != nullptr;
    record.State = manager->State();
    auto& settings = record.Settings;
    settings.State = record.State;
    settings.DownloadFolder = manager->SavePath();
    settings.TorrentName = manager->Name();
    settings.StopOnComplete = manager->StopOnComplete();
    settings.QueuedPriority = manager->QueueOrder();
    // The file list is written only once the metadata is there. RestoreOne relies on this:
    // settings without a list mark a torrent that was still a pending link.
    if (record.HasMetadata) {
        std::vector<SerializableTorrentSettings::SerializableTorrentFileSettings> files;
        for (const auto& file : manager->Files())
            files.push_back({file->Path(), file->Priority()});
        settings.TorrentFilesSettings = std::move(files);
    } else {
        record.MagnetText = manager->GetOrCreateMagnetLink().ToString();
    }
    record.History.InfoHash = record.Key;
    record.History.Name = manager->Name();
    // Without metadata the piece counts and the size keep their defaults, and HasMetadata stays
    // false.
    if (record.HasMetadata) {
        record.History.HasMetadata = true;
        record.History.PiecesPresent = manager->Bitfield()->TrueCount();
        record.History.PieceCount = manager->Bitfield()->Length();
        record.History.Size = manager->Torrent()->Size();
    }
    return record;
}

// Gives the encoded fast resume, or none when there is nothing to write: no metadata, a state for
// which no record is made, an idle record saved already, or a logged failure. The caller sets the
// idle mark, and only after the write succeeded.
std::optional<std::vector<std::uint8_t>>
TorrentController::FastResumeBytes(const std::shared_ptr<TorrentManager>& manager, TorrentState state) {
    if (!manager->Torrent() || state == TorrentState::Hashing || state == TorrentState::Metadata ||
        state == TorrentState::Error)
        return std::nullopt;
    const std::string key = manager->InfoHash().ToString();
    // In these states no new pieces arrive, so one record is enough until the torrent downloads or
    // hashes again.
    const bool idle =
        state == TorrentState::Paused || state == TorrentState::Stopped || state == TorrentState::Seeding;
    {
        std::lock_guard lock(mutex_);
        if (idle) {
            if (const auto found = idleFastResumeSaved_.find(key);
                found != idleFastResumeSaved_.end() && found->second)
                return std::nullopt;
        } else if (state == TorrentState::Downloading) {
            idleFastResumeSaved_[key] = false;
        }
    }
    try {
        return manager->SaveFastResume().Encode().Encode();
    } catch (...) {
        VidavOvudaDirovo::Log.Warn("TorrentController.SaveFastResume error");
        VidavOvudaDirovo::Log.Warn(FullText(std::current_exception()));
        return std::nullopt;
    }
}

// Saves everything in one batch; it has to run on the save executor, because WriteBatchNow writes
// on the calling thread. Torrent records are taken on the engine loop, turned into bytes here and
// written together. History and DHT nodes each have their own try block, so their failure does not
// cost the torrents their save.
void TorrentController::SaveAllNow() {
    auto engine = Engine();
    if (!engine)
        return;
    const auto managers = engine->Torrents();
    std::vector<SaveRecord> records;
    records.reserve(managers.size());
    // In chunks, so that the engine loop is never held for long by a save.
    for (std::size_t start = 0; start < managers.size(); start += SnapshotChunk) {
        const std::size_t end = std::min(managers.size(), start + SnapshotChunk);
        // The references are valid because this call waits for the job's result. The list holds
        // shared pointers, so a torrent removed between two chunks stays alive.
        auto chunk = ClientEngine::MainLoop().QueueWaitJob([&managers, start, end] {
            std::vector<SaveRecord> part;
            part.reserve(end - start);
            for (std::size_t i = start; i < end; ++i)
                part.push_back(RecordOf(managers[i]));
            return part;
        });
        std::move(chunk.begin(), chunk.end(), std::back_inserter(records));
    }

    std::vector<FileWrite> files;
    std::vector<std::string> idleWritten;
    const std::string folder = std::string(TorrentsFolderName) + "/";

    std::shared_ptr<DataModel::TorrentHistoryController> history;
    bool historyWritable = false;
    std::shared_ptr<Client::IDhtEngine> dht;
    std::unordered_set<std::string> removed;
    {
        // Read after the records were made, so a torrent removed in the meantime is left out of
        // the files below.
        std::lock_guard lock(mutex_);
        history = history_;
        historyWritable = historyWritable_;
        dht = dht_;
        removed = removed_;
    }
    try {
        if (history) {
            std::vector<DataModel::TorrentHistoryEntry> entries;
            for (const auto& record : records)
                entries.push_back(record.History);
            history->Update(entries);
            if (historyWritable)
                files.push_back({DataModel::TorrentHistory::FileName,
                                 SettingsStore::ToBytes(history->Snapshot().ToXml())});
        }
    } catch (...) {
        Platform::LogCurrentFailure("Task.RunSafe exception: ");
    }
    for (const auto& record : records) {
        if (removed.count(record.Key))
            continue;
        if (record.HasMetadata) {
            if (auto bytes = FastResumeBytes(record.Manager, record.State)) {
                files.push_back({folder + record.FileName + ".fastresume", std::move(*bytes)});
                // While downloading or stopping, pieces can still change, so such a record is not
                // marked as final.
                if (record.State != TorrentState::Downloading && record.State != TorrentState::Stopping)
                    idleWritten.push_back(record.Key);
            }
        }
        // For "a.torrent" this is "Torrents/a.torrent.settings", next to the .torrent itself.
        files.push_back(
            {folder + record.FileName + ".settings", SettingsStore::ToBytes(record.Settings.ToXml())});
        if (record.MagnetText)
            files.push_back(
                {folder + record.FileName + ".magnet", SettingsStore::ToBytes(*record.MagnetText + "\n")});
    }
    // Without a running DHT the nodes file is not part of the batch and keeps its content.
    if (dht && options_.Dht.SaveNodes) {
        try {
            files.push_back({DhtNodesFileName, options_.Dht.SaveNodes(*dht)});
        } catch (...) {
            Platform::LogCurrentFailure("Task.RunSafe exception: ");
        }
    }
    bool written = true;
    try {
        SettingsStore::WriteBatchNow(std::move(files));
    } catch (...) {
        written = false;
        VidavOvudaDirovo::Log.Critical("Can't save settings");
        VidavOvudaDirovo::Log.Critical(FullText(std::current_exception()));
    }
    if (written) {
        // The marks are set only after a successful write; otherwise a lost record would not be
        // written again while the torrent is idle. The live set is checked here, not the copy, so
        // a torrent removed during the write does not get its mark back.
        std::lock_guard lock(mutex_);
        for (const auto& key : idleWritten)
            if (!removed_.count(key))
                idleFastResumeSaved_[key] = true;
    }
    // Raised for a failed write too, with false, and after the lock is released.
    StateSaved.Raise(written);
}

Platform::Task<void> TorrentController::SaveAllAsync() {
    // Once shutdown has begun, only its own final save is to run.
    if (shuttingDown_.load())
        return Platform::Task<void>::Completed();
    std::weak_ptr<TorrentController> weak = weak_from_this();
    // The job holds the controller weakly, so a queued save does not delay its destruction.
    auto saved = SaveExecutor::Instance().Submit([weak] {
        if (auto self = weak.lock())
            self->SaveAllNow();
    });
    // Never fails to the caller: a failure is logged.
    return saved.ContinueWith([](const Platform::Task<void>& done) {
        if (auto failure = done.Exception()) {
            VidavOvudaDirovo::Log.Critical("Task.RunSafe exception");
            VidavOvudaDirovo::Log.Critical(FullText(failure));
        }
    });
}

// The record is taken now, while the caller waits for the engine loop, and written later in the
// executor's order. The file therefore shows the torrent as it was at the call. A failure in
// either step is logged and does not reach the caller.
Platform::Task<void>
TorrentController::SaveTorrentSettingsAsync(const std::shared_ptr<TorrentManager>& manager) {
    auto engine = Engine();
    if (!engine || shuttingDown_.load())
        return Platform::Task<void>::Completed();
    std::shared_ptr<SaveRecord> record;
    try {
        record = std::make_shared<SaveRecord>(
            ClientEngine::MainLoop().QueueWaitJob([manager] { return RecordOf(manager); }));
    } catch (...) {
        LogFailure("failed to save torrent state");
        return Platform::Task<void>::Completed();
    }
    std::weak_ptr<TorrentController> weak = weak_from_this();
    return SaveExecutor::Instance().Submit([weak, record] {
        auto self = weak.lock();
        if (!self)
            return;
        {
            // The torrent may have been removed since the call; writing now would bring its
            // deleted files back.
            std::lock_guard lock(self->mutex_);
            if (self->removed_.count(record->Key))
                return;
        }
        const std::string base = std::string(TorrentsFolderName) + "/" + record->FileName;
        std::vector<FileWrite> files{{base + ".settings", SettingsStore::ToBytes(record->Settings.ToXml())}};
        if (record->MagnetText)
            files.push_back({base + ".magnet", SettingsStore::ToBytes(*record->MagnetText + "\n")});
        try {
            SettingsStore::WriteBatchNow(std::move(files));
        } catch (...) {
            VidavOvudaDirovo::Log.Critical("Can't save settings");
            VidavOvudaDirovo::Log.Critical(FullText(std::current_exception()));
        }
    });
}

// Unlike the settings save, this reads the torrent when the job runs, not when it is requested.
// Nothing is written when FastResumeBytes gives none.
Platform::Task<void> TorrentController::SaveFastResumeAsync(const std::shared_ptr<TorrentManager>& manager) {
    if (shuttingDown_.load() || !manager)
        return Platform::Task<void>::Completed();
    std::weak_ptr<TorrentController> weak = weak_from_this();
    return SaveExecutor::Instance().Submit([weak, manager] {
        auto self = weak.lock();
        if (!self)
            return;
        const std::string key = manager->InfoHash().ToString();
        {
            std::lock_guard lock(self->mutex_);
            if (self->removed_.count(key))
                return;
        }
        const auto state = manager->State();
        auto bytes = self->FastResumeBytes(manager, state);
        if (!bytes)
            return;
        try {
            SettingsStore::WriteBatchNow(
                {{std::string(TorrentsFolderName) + "/" + TorrentFileNameOf(*manager) + ".fastresume",
                  std::move(*bytes)}});
            // Same rule as in SaveAllNow: the mark follows a successful write and is not set while
            // pieces can still change.
            if (state != TorrentState::Downloading && state != TorrentState::Stopping) {
                std::lock_guard lock(self->mutex_);
                self->idleFastResumeSaved_[key] = true;
            }
        } catch (...) {
            VidavOvudaDirovo::Log.Warn("TorrentController.SaveFastResume error");
            VidavOvudaDirovo::Log.Warn(FullText(std::current_exception()));
        }
    });
}

// Each timer fires once and arms the next from its callback, after a save has been queued. An
// interval of zero or less turns the periodic save off.
void TorrentController::ArmSaveTimer() {
    if (shuttingDown_.load() || options_.SaveInterval.count() <= 0)
        return;
    std::weak_ptr<TorrentController> weak = weak_from_this();
    auto timer = Platform::Detail::PoolTimer::Start(options_.SaveInterval, [weak] {
        auto self = weak.lock();
        if (!self || self->shuttingDown_.load())
            return;
        self->SaveAllAsync();
        self->ArmSaveTimer();
    });
    // Replaced at each arming, so Shutdown and the destructor cancel the newest timer.
    std::lock_guard lock(mutex_);
    cancelSaveTimer_ = [timer] { timer.Cancel(); };
}

// Runs the final save and waits for it, at most for the bound. The flag set first turns away later
// periodic and single saves.
bool TorrentController::Shutdown(std::chrono::milliseconds bound) {
    // Only the first caller does the work; another call returns false at once.
    if (shuttingDown_.exchange(true))
        return false;
    std::function<void()> cancel;
    {
        std::lock_guard lock(mutex_);
        cancel = std::move(cancelSaveTimer_);
    }
    if (cancel)
        cancel();
    // No engine means nothing was restored or added, so there is nothing to save.
    if (!Engine())
        return true;
    std::weak_ptr<TorrentController> weak = weak_from_this();
    // The last argument marks the job as the final one for the executor.
    auto saved = SaveExecutor::Instance().Submit(
        [weak] {
            if (auto self = weak.lock())
                self->SaveAllNow();
        },
        true);
    // False when the time ran out or the job threw. A failed write is caught inside SaveAllNow and
    // reported through StateSaved, not through this result.
    return saved.WaitFor(bound) && !saved.IsFaulted();
}

} // namespace Kelvane::GUI
