/*
 * Runs one torrent as a state machine: a Mode object does the work of the moment, and SetMode
 * swaps it, publishes its state, posts the event and ticks the new mode at once. Start, Stop,
 * Pause and the hash check run their work on the engine loop, which owns the mode, the bit field
 * and the peer lists. A start goes through a hash check unless hashChecked_ already vouches for
 * the bit field, and HashingComplete then carries it on in StartChecked. Peers from trackers and
 * the DHT meet in AddPeers, which has the connection manager dial them.
 */
#include "engine/client/TorrentManager.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/ConnectionManager.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/IDhtEngine.hpp"
#include "engine/client/ILocalPeerManager.hpp"
#include "engine/client/PieceManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/connections/Listener.hpp"
#include "engine/client/connections/PeerListener.hpp"
#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/modes/DownloadMode.hpp"
#include "engine/client/modes/ErrorMode.hpp"
#include "engine/client/modes/HashingMode.hpp"
#include "engine/client/modes/IChokeStrategy.hpp"
#include "engine/client/modes/InitialSeedingMode.hpp"
#include "engine/client/modes/MetadataMode.hpp"
#include "engine/client/modes/Mode.hpp"
#include "engine/client/modes/PausedMode.hpp"
#include "engine/client/modes/StoppedMode.hpp"
#include "engine/client/modes/StoppingMode.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/picking/EndGamePicker.hpp"
#include "engine/client/picking/EndGameSwitcher.hpp"
#include "engine/client/picking/PiecePicker.hpp"
#include "engine/client/picking/PriorityPicker.hpp"
#include "engine/client/picking/RandomisedPicker.hpp"
#include "engine/client/picking/RarestFirstPicker.hpp"
#include "engine/client/picking/StandardPicker.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/client/rates/PauseLimiter.hpp"
#include "engine/client/rates/RateLimiter.hpp"
#include "engine/client/rates/RateLimiterGroup.hpp"
#include "engine/client/runtime/Logger.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/client/tracker/ITrackerManager.hpp"
#include "engine/client/tracker/TrackerPeersAddedEventArgs.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Exceptions.hpp"
#include "engine/common/FastResume.hpp"
#include "engine/common/Torrent.hpp"
#include "engine/common/TorrentFile.hpp"
#include "platform/ThreadPool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace Kelvane::Client {

namespace {

constexpr auto DhtAnnounceInterval = std::chrono::minutes(10);
constexpr int ConnectionMonitorPeriod = 12;
// Used here only to turn a piece length into a number of blocks for the end game switcher in
// CreateBasePicker.
constexpr int BlockSize = 16384;

// There is no default case, so a compiler that checks enum switches can point out a newly added
// state. A value outside the enum falls through to "Unknown".
const char* StateName(Common::TorrentState state) {
    switch (state) {
    case Common::TorrentState::Stopped:
        return "Stopped";
    case Common::TorrentState::Paused:
        return "Paused";
    case Common::TorrentState::Downloading:
        return "Downloading";
    case Common::TorrentState::Seeding:
        return "Seeding";
    case Common::TorrentState::Hashing:
        return "Hashing";
    case Common::TorrentState::Stopping:
        return "Stopping";
    case Common::TorrentState::Error:
        return "Error";
    case Common::TorrentState::Metadata:
        return "Metadata";
    }
    return "Unknown";
}

// A name from the metainfo or the app made into one element of a path: it can
// name no other folder than the one it stands for. What is left of a name
// that held nothing but refused characters is the info hash.
std::string SafePathElement(std::string_view name, const Common::InfoHash& infoHash) {
    std::string element = Common::Torrent::RemoveInvalidFileNameChars(name);
    // A NUL would end the path early in the C file functions, so that the name checked here and
    // the name opened could differ. "a\0b" becomes "ab".
    element.erase(std::remove(element.begin(), element.end(), '\0'), element.end());
    // "." and ".." survive the character filter but name the folder itself and its parent, so they
    // are replaced just like an empty name.
    if (element.empty() || element == "." || element == "..")
        return infoHash.ToHex();
    return element;
}

// Joins with exactly one slash between the parts: "/data//" and "x" give "/data/x". An empty
// folder returns the name alone, and an empty name returns the folder without its trailing
// slashes.
std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return name;
    std::string joined = folder;
    // The size test keeps a lone "/" from being stripped to nothing: the root joined with "x"
    // gives "/x", not the relative "x".
    while (joined.size() > 1 && joined.back() == '/')
        joined.pop_back();
    if (name.empty())
        return joined;
    if (joined.back() != '/')
        joined.push_back('/');
    return joined + name;
}

// Handlers run later and on another thread, so the record is shared and constant, and the task
// owns both it and the raise function. The callers' raise functions capture the manager by
// shared_ptr, which keeps it alive until its handlers have run.
template <typename Args>
void PostEvent(std::shared_ptr<const Args> args, std::function<void(const Args&)> raise) {
    Platform::ThreadPool::Instance().PostEvent(
        [args = std::move(args), raise = std::move(raise)] { raise(*args); });
}

} // namespace

// ---- Construction -----------------------------------------------------------

std::shared_ptr<TorrentManager> TorrentManager::Create(std::shared_ptr<Common::Torrent> torrent,
                                                       std::string savePath,
                                                       std::shared_ptr<TorrentSettings> settings) {
    if (!torrent)
        throw Platform::ArgumentNullException("torrent");
    if (!settings)
        throw Platform::ArgumentNullException("settings");
    // Worked out before the call below, because torrent is moved there and the order in which
    // arguments are evaluated is not fixed. A torrent with a single file gets no folder of its
    // own.
    std::string baseDirectory =
        torrent->Files().size() == 1 ? std::string() : SafePathElement(torrent->Name(), torrent->InfoHash());
    return Create(std::move(torrent), std::move(savePath), std::move(settings), std::move(baseDirectory));
}

std::shared_ptr<TorrentManager> TorrentManager::Create(std::shared_ptr<Common::Torrent> torrent,
                                                       std::string savePath,
                                                       std::shared_ptr<TorrentSettings> settings,
                                                       std::string baseDirectory) {
    if (!torrent)
        throw Platform::ArgumentNullException("torrent");
    if (!settings)
        throw Platform::ArgumentNullException("settings");
    // An empty base directory puts the files straight into the save folder;
    // any other becomes exactly one folder inside it.
    if (!baseDirectory.empty())
        baseDirectory = SafePathElement(baseDirectory, torrent->InfoHash());

    // The constructor only stores values. Initialise needs weak_from_this, which is empty until a
    // shared_ptr owns the object, so each Create runs it as a second step.
    std::shared_ptr<TorrentManager> manager(new TorrentManager(
        torrent->InfoHash(), std::move(savePath), std::move(settings), torrent->AnnounceTiers()));
    // Set before Initialise, which sizes the bit field by the torrent's pieces and builds the file
    // paths from its files. The renaming comes first for the same reason: the full paths are made
    // from the files' names.
    manager->torrent_ = std::move(torrent);
    manager->torrent_->RenameUrlFiles();
    manager->Initialise(baseDirectory);
    // Nobody else knows the manager yet, so the chain goes in here rather
    // than through the engine loop.
    manager->pieceManager_->ChangePicker(manager->CreateStandardPicker(), manager->bitfield_,
                                         manager->torrent_->Files());
    return manager;
}

// Starts from a magnet link, with no metadata: torrent_ stays null, the bit field is a one-bit
// placeholder and no picker chain is built. AdoptMetadata supplies these once the metadata is
// there.
std::shared_ptr<TorrentManager> TorrentManager::Create(Common::MagnetLink magnetLink, std::string savePath,
                                                       std::shared_ptr<TorrentSettings> settings,
                                                       std::string torrentSave) {
    if (!magnetLink.InfoHash())
        throw Platform::ArgumentNullException("infoHash");
    if (!settings)
        throw Platform::ArgumentNullException("settings");
    Common::RawTrackerTierList tiers;
    // All trackers of the link go into one tier: three URLs make one tier of three, not three
    // tiers. A link without trackers leaves the tier list empty rather than adding an empty tier.
    if (!magnetLink.TrackerUrls().empty()) {
        Common::RawTrackerTier tier;
        for (const auto& url : magnetLink.TrackerUrls())
            tier.Add(url);
        tiers.Add(tier);
    }
    // Copied out because the link itself is moved into the manager below, after the constructor
    // has taken the hash.
    const Common::InfoHash infoHash = *magnetLink.InfoHash();
    std::shared_ptr<TorrentManager> manager(
        new TorrentManager(infoHash, std::move(savePath), std::move(settings), std::move(tiers)));
    manager->magnetLink_ = std::move(magnetLink);
    manager->torrentSave_ = std::move(torrentSave);
    manager->Initialise(std::string());
    return manager;
}

std::shared_ptr<TorrentManager> TorrentManager::Create(Common::InfoHash infoHash, std::string savePath,
                                                       std::shared_ptr<TorrentSettings> settings,
                                                       std::string torrentSave,
                                                       Common::RawTrackerTierList announces) {
    if (!settings)
        throw Platform::ArgumentNullException("settings");
    std::shared_ptr<TorrentManager> manager(new TorrentManager(std::move(infoHash), std::move(savePath),
                                                               std::move(settings), std::move(announces)));
    manager->torrentSave_ = std::move(torrentSave);
    manager->Initialise(std::string());
    return manager;
}

TorrentManager::TorrentManager(Common::InfoHash infoHash, std::string savePath,
                               std::shared_ptr<TorrentSettings> settings,
                               Common::RawTrackerTierList announceTiers)
    : infoHash_(std::move(infoHash)), savePath_(std::move(savePath)), settings_(std::move(settings)),
      announceTiers_(std::move(announceTiers)) {}

// Ends the DHT subscription, so that the DHT does not go on holding a handler for a manager that
// is gone.
TorrentManager::~TorrentManager() {
    LeaveDht();
}

// Second half of construction, run once by each Create. The parts built here get only a weak
// reference to the manager: it owns them, and a shared one would form a cycle that keeps it from
// being freed.
void TorrentManager::Initialise(const std::string& baseDirectory) {
    std::weak_ptr<TorrentManager> weak = weak_from_this();

    // Without metadata the number of pieces is unknown, so a single bit stands in until
    // AdoptMetadata sizes the field properly.
    bitfield_ = std::make_shared<Common::BitField>(torrent_ ? torrent_->Pieces().Count() : 1);
    bitfieldLength_.store(bitfield_->Length());
    // From here on savePath_ includes the torrent's own folder: "/data" with base directory "Foo"
    // becomes "/data/Foo". SetFilePaths at the end relies on this.
    savePath_ = JoinPath(savePath_, baseDirectory);

    monitor_ = std::make_shared<ConnectionMonitor>(ConnectionMonitorPeriod);
    inactivePeers_.LastRun = Clock::now();
    peers_ = std::make_unique<Kelvane::Client::PeerManager>();
    pieceManager_ = std::make_shared<Kelvane::Client::PieceManager>(weak);
    trackerManager_ = Tracker::CreateTrackerManager(weak, infoHash_, announceTiers_);

    // SetMode ticks the mode at once, so the peer, piece and tracker managers are created before
    // it. With no previous mode, this first switch raises no state event.
    SetMode(std::make_shared<StoppedMode>(weak));

    // The pause limiter asks the published state: it runs on network threads.
    auto isPaused = [weak] {
        auto manager = weak.lock();
        return manager && manager->State() == Common::TorrentState::Paused;
    };
    // Kept as members besides being placed in the groups below, because UpdateLimiters refills
    // these two directly and must not touch the other limiters of a group.
    ownDownloadLimiter_ = std::make_shared<RateLimiter>();
    ownUploadLimiter_ = std::make_shared<RateLimiter>();
    // The torrent's own limits hold before its first tick too.
    ownDownloadLimiter_->UpdateChunks(settings_->MaxDownloadSpeed.load(), 0);
    ownUploadLimiter_->UpdateChunks(settings_->MaxUploadSpeed.load(), 0);
    downloadLimiter_ =
        std::make_shared<RateLimiterGroup>(std::initializer_list<std::shared_ptr<IRateLimiter>>{
            std::make_shared<PauseLimiter>(isPaused), ownDownloadLimiter_});
    uploadLimiter_ = std::make_shared<RateLimiterGroup>(std::initializer_list<std::shared_ptr<IRateLimiter>>{
        std::make_shared<PauseLimiter>(isPaused), ownUploadLimiter_});

    SetFilePaths();
}

// Gives each file its full path below savePath_. Does nothing before metadata, or when a file's
// path already lies in that folder; one such file is enough to leave all paths as they are.
void TorrentManager::SetFilePaths() {
    if (!torrent_)
        return;
    const auto& files = torrent_->Files();
    // Joining a dummy name and cutting it off again yields the folder with exactly one closing
    // slash: "/data" gives "/data/x" and then "/data/". The slash keeps "/database/f" from passing
    // as a file inside "/data".
    const std::string prefix = JoinPath(savePath_, "x");
    const std::string folder = prefix.substr(0, prefix.size() - 1);
    const bool alreadyRooted = std::any_of(files.begin(), files.end(), [&](const auto& file) {
        return file->FullPath().compare(0, folder.size(), folder) == 0;
    });
    if (alreadyRooted)
        return;
    for (const auto& file : files) {
        // A lone file is named by the torrent's name, which must stay one
        // element; the paths of a multi-file torrent were checked element by
        // element when it was loaded.
        const std::string name = files.size() == 1 ? SafePathElement(file->Path(), infoHash_) : file->Path();
        file->SetFullPath(JoinPath(savePath_, name));
    }
}

// ---- Public operations ----------------------------------------------------------

void TorrentManager::Start() {
    auto self = shared_from_this();
    MainLoop::EngineLoop().QueueWaitTask([self] { self->StartOnLoop(); });
}

// Throws unless a live engine owns the torrent. Start, Pause and the hash check call it on the
// loop before they change anything.
void TorrentManager::CheckRegistered() const {
    auto engine = Engine();
    if (!engine)
        throw Common::TorrentException("This manager has not been registed with an Engine");
    if (engine->Disposed())
        throw Platform::InvalidOperationException("The registered engine has been disposed");
}

// Decides by the current state what a start means: resume a paused torrent, fetch metadata, wait
// for a running hash check, begin one, or go straight to StartChecked. Throws if no live engine is
// registered, and starts the engine before looking at the state.
void TorrentManager::StartOnLoop() {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    CheckRegistered();
    auto engine = Engine();
    engine->Start();

    if (State() == Common::TorrentState::Paused) {
        // Resuming only swaps the mode. The start time, the piece manager and the trackers are
        // left alone, unlike in StartChecked, so work begun before the pause is not reset.
        SetMode(std::make_shared<DownloadMode>(weak_from_this()));
        return;
    }
    // Only Stop leaves the error state: the cause stays on show until then.
    if (State() == Common::TorrentState::Error)
        return;

    if (!torrent_) {
        if (State() == Common::TorrentState::Metadata)
            return;
        // Without a torrent there are no pieces to check, so the hash check and StartChecked are
        // passed over and the DHT and tracker are asked for peers right here.
        SetMode(std::make_shared<MetadataMode>(weak_from_this(), torrentSave_.value_or(std::string())));
        RegisterWithDht();
        // An empty status means there is no primary tracker to ask. One that has reported a state
        // other than Unknown or Ok gets no announce from this start.
        const auto status = trackerManager_->PrimaryTrackerStatus();
        if (status && (*status == Tracker::TrackerState::Unknown || *status == Tracker::TrackerState::Ok))
            trackerManager_->Announce(Tracker::TorrentEvent::Started);
        return;
    }

    // Already running (a complete torrent reports Seeding): nothing to start,
    // and nothing on the disk to look at.
    if (State() == Common::TorrentState::Downloading || State() == Common::TorrentState::Seeding)
        return;
    // A check in progress decides the bit field: the start waits for its end.
    if (auto hashing = std::dynamic_pointer_cast<HashingMode>(mode_)) {
        // The running check will call HashingComplete, which reads this flag and goes on to
        // StartChecked. Starting a second check here would throw away the progress of the first.
        hashing->SetAutoStart(true);
        return;
    }

    // May clear hashChecked_, so it has to come before the test below: a deleted file then leads
    // to a new check instead of a start on a bit field that no longer matches the disk.
    CheckFilesExist();
    if (!hashChecked_) {
        HashCheckOnLoop(true);
        return;
    }
    StartChecked();
}

// The last part of a start, reached from StartOnLoop when the bit field is already vouched for and
// from HashingComplete after a check with auto start. It assumes hashChecked_ is true and does not
// test it.
void TorrentManager::StartChecked() {
    auto engine = Engine();
    if (trackerManager_->PrimaryTrackerStatus())
        trackerManager_->Announce(Tracker::TorrentEvent::Started);

    // Reset before the mode's first tick, which may already make requests
    // (a web seed joins at once): they must not be thrown away after it.
    startTime_ = Clock::now();
    pieceManager_->Reset();
    // Initial seeding needs all wanted pieces, the torrent's setting and an engine that supports
    // it. If one is lacking, DownloadMode is used, for complete torrents as well.
    if (Complete() && settings_->InitialSeedingEnabled.load() && ClientEngine::SupportsInitialSeed)
        SetMode(std::make_shared<InitialSeedingMode>(weak_from_this()));
    else
        SetMode(std::make_shared<DownloadMode>(weak_from_this()));
    // Checked complete: the empty files the check could not vouch for exist too.
    if (Complete() && engine && engine->DiskManager())
        engine->DiskManager()->CompleteFiles(shared_from_this());

    // A local broadcast invites peers to connect to this client, so it is made only while the
    // local listener is actually listening.
    if (const auto& listener = engine ? engine->LocalPeerListener() : nullptr;
        listener && listener->Status() != Connections::ListenerStatus::NotListening) {
        if (const auto& local = engine->LocalPeerManager())
            local->Broadcast(shared_from_this());
    }

    RegisterWithDht();
}

// Runs only while downloading or seeding; in other states the picker is left untouched and its
// requests are not timed out here.
void TorrentManager::CancelTimedOutRequests() {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    const auto state = State();
    if (state == Common::TorrentState::Downloading || state == Common::TorrentState::Seeding)
        pieceManager_->Picker()->CancelTimedOutRequests();
}

// Looks for files that should hold checked pieces but are gone from the disk. The first one
// missing clears hashChecked_, and the test at the top of the loop then ends the search, since a
// full check will follow anyway.
void TorrentManager::CheckFilesExist() {
    auto engine = Engine();
    if (!engine || !torrent_)
        return;
    for (const auto& file : torrent_->Files()) {
        if (!hashChecked_)
            return;
        // A file of length zero, or one with no checked piece, may well be absent: its absence
        // contradicts nothing in the bit field.
        if (file->Length() <= 0 || file->BitField().AllFalse())
            continue;
        bool exists = false;
        try {
            exists = engine->CheckFileExists(*file);
        } catch (...) {
            // SetError only queues the switch to the error mode. The loop goes on with exists
            // still false, so the check result is dropped here at once.
            SetError(shared_from_this(), Reason::ReadFailure, std::current_exception());
        }
        if (!exists)
            hashChecked_ = false;
    }
}

// Does nothing when the torrent is already stopping or stopped, so a second call does not count as
// another run. A running torrent goes through StoppingMode; one in error goes directly to
// StoppedMode.
void TorrentManager::Stop() {
    auto self = shared_from_this();
    MainLoop::EngineLoop().QueueWaitTask([self] {
        const auto state = self->State();
        // Raised before the mode changes, so that a failure carrying the old number no longer
        // matches. If a write was queued in run 3 and Stop makes it 4, SetError sees 3 against 4
        // and ignores it.
        if (state == Common::TorrentState::Stopping || state == Common::TorrentState::Stopped)
            return;
        // The run ends here: what its queued disk work reports from now on
        // finds the torrent stopped, or started anew, and leaves it so.
        self->run_.fetch_add(1);
        if (state == Common::TorrentState::Error) {
            // Cleared before the switch, so that the stopped torrent no longer shows the cause of
            // a failure it has left behind.
            self->error_.reset();
            self->SetMode(std::make_shared<StoppedMode>(self->weak_from_this()));
            // Its files are let go (a deleted file's space is freed, a removed
            // one may be made anew by the next start), before that start's check.
            if (auto engine = self->Engine(); engine && engine->DiskManager())
                engine->DiskManager()->ReleaseFiles(self);
            return;
        }
        self->SetMode(std::make_shared<StoppingMode>(self->weak_from_this()));
    });
}

// Blocks the calling thread until the torrent is stopped or in error, polling the published state
// every 10 ms. It has to be called from outside the engine loop, which must stay free to tick the
// stopping mode.
void TorrentManager::StopAndWait() {
    if (MainLoop::EngineLoop().IsInLoop())
        throw Platform::InvalidOperationException("StopAndWait would wait on the engine loop it runs on");
    Stop();
    auto self = shared_from_this();
    while (true) {
        const auto state = State();
        if (state == Common::TorrentState::Stopped || state == Common::TorrentState::Error)
            return;
        // Without a live engine nothing ticks the stopping mode any more: the
        // waiter drives it, so that it still ends once its files are closed.
        auto engine = Engine();
        if (!engine || engine->Disposed()) {
            MainLoop::EngineLoop().QueueWaitTask([self] {
                // The state is tested again on the loop, because the torrent may have finished
                // stopping between the poll and this task, and the mode then in place must not be
                // ticked.
                if (self->State() == Common::TorrentState::Stopping)
                    self->mode_->Tick(0);
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Takes effect only from downloading or seeding; in other states the call is quietly ignored. An
// unregistered manager or a disposed engine throws.
void TorrentManager::Pause() {
    auto self = shared_from_this();
    MainLoop::EngineLoop().QueueWaitTask([self] {
        self->CheckRegistered();
        const auto state = self->State();
        if (state == Common::TorrentState::Downloading || state == Common::TorrentState::Seeding)
            self->SetMode(std::make_shared<PausedMode>(self->weak_from_this()));
    });
}

void TorrentManager::HashCheck(bool autoStart) {
    auto self = shared_from_this();
    MainLoop::EngineLoop().QueueWaitTask([self, autoStart] { self->HashCheckOnLoop(autoStart); });
}

// Starts a check in place of the current mode, or throws if that mode does not allow one. Used
// both by a direct request and by a start that found the bit field unchecked; autoStart tells
// HashingComplete whether to start the torrent afterwards.
void TorrentManager::HashCheckOnLoop(bool autoStart) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    if (!mode_->CanHashCheck())
        throw Common::TorrentException(
            fmt::format("A hashcheck can only be performed when the manager is stopped. State is: {0}",
                        StateName(State())));
    CheckRegistered();
    startTime_ = Clock::now();
    // Until this check ends the bit field vouches for nothing.
    hashChecked_ = false;
    SetMode(std::make_shared<HashingMode>(weak_from_this(), autoStart));
    // The engine is started for the check as well, because a torrent that is only being checked
    // needs its ticks like a running one.
    if (auto engine = Engine(); engine && !engine->Disposed())
        engine->Start();
}

// Can be called from any thread, since the work is queued to the loop and not waited for: the
// state is still unchanged on return. A null manager is ignored, and the first error wins, as
// later ones find the torrent already in the error state.
void TorrentManager::SetError(const std::shared_ptr<TorrentManager>& manager, Reason reason,
                              std::exception_ptr failure, std::optional<std::uint64_t> run) {
    if (!manager)
        return;
    MainLoop::EngineLoop().QueueTask([manager, reason, failure = std::move(failure), run] {
        if (manager->State() == Common::TorrentState::Error)
            return;
        // A write queued before the torrent was stopped (a full disk the user
        // has since cleared) is no fault of what came after: its piece was
        // never vouched for and is fetched again.
        if (run && *run != manager->run_.load())
            return;
        // Stored before the switch, so that the error mode and the state event never appear
        // without their cause.
        manager->error_.emplace(reason, failure);
        manager->SetMode(std::make_shared<ErrorMode>(manager->weak_from_this()));
    });
}

// The swap happens on the loop, between its other tasks, so no request is made halfway through it.
// The lambda is mutable because the picker is moved out of its capture.
void TorrentManager::ChangePicker(std::shared_ptr<PiecePicker> picker) {
    if (!picker)
        throw Platform::ArgumentNullException("picker");
    auto self = shared_from_this();
    MainLoop::EngineLoop().QueueWaitTask([self, picker = std::move(picker)]() mutable {
        self->pieceManager_->ChangePicker(std::move(picker), self->bitfield_, self->Files());
    });
}

// Builds the chain from the inside out: the base picker, then random order, then rarest first, and
// priority outermost. Each one wraps the next, so changing the nesting changes which rule takes
// precedence.
std::shared_ptr<PiecePicker> TorrentManager::CreateStandardPicker() {
    return std::make_shared<PriorityPicker>(
        std::make_shared<RarestFirstPicker>(std::make_shared<RandomisedPicker>(CreateBasePicker())));
}

std::shared_ptr<PiecePicker> TorrentManager::CreateBasePicker() {
    // The base picker is built from the piece length and total size, which only the metadata
    // gives. Callers without metadata get an exception, not a picker of size zero.
    if (!torrent_)
        throw Platform::InvalidOperationException(
            "This action cannot be performed until metadata has been retrieved");
    const int pieceLength = torrent_->PieceLength();
    const std::int64_t size = torrent_->Size();
    auto standard = std::make_shared<StandardPicker>(pieceLength, size);
    if (!ClientEngine::SupportsEndgame)
        return standard;
    // The third argument is the number of blocks in a piece: 262144 bytes divided by 16384 makes
    // 16.
    return std::make_shared<EndGameSwitcher>(standard, std::make_shared<EndGamePicker>(pieceLength, size),
                                             pieceLength / BlockSize, weak_from_this());
}

// ---- Fast resume ------------------------------------------------------------------

void TorrentManager::LoadFastResume(const Common::FastResume& data) {
    auto self = shared_from_this();
    MainLoop::EngineLoop().QueueWaitTask([self, &data] {
        if (!self->torrent_)
            throw Platform::InvalidOperationException(
                "This action cannot be performed until metadata has been retrieved");
        if (self->State() != Common::TorrentState::Stopped)
            throw Platform::InvalidOperationException("Can only load FastResume when the torrent is stopped");
        // Besides the info hash, the length must match both the torrent's piece count and the
        // current bit field, since the bits are copied over one for one.
        if (data.InfoHash() != self->infoHash_ ||
            data.Bitfield().Length() != self->torrent_->Pieces().Count() ||
            data.Bitfield().Length() != self->bitfield_->Length())
            throw Platform::ArgumentException("The fast resume data does not match this torrent",
                                              "fastResumeData");

        self->bitfield_->CopyFrom(data.Bitfield());
        // Missing pieces are reported too, not only those present: RaisePieceHashed also writes
        // the files' own bit fields, and a bit left over from before has to be cleared there.
        for (int i = 0; i < self->bitfield_->Length(); ++i)
            self->RaisePieceHashed(PieceHashedEventArgs(self, i, self->bitfield_->Get(i)));
        // Lets the next start skip the hash check, provided that CheckFilesExist still finds the
        // files.
        self->hashChecked_ = true;
    });
}

// Takes the record on the loop and then syncs the files on the calling thread, so the loop does
// not wait for the disk. Without metadata or a finished check it throws and returns no record.
Common::FastResume TorrentManager::SaveFastResume() {
    auto self = shared_from_this();
    enum class Refusal { None, NoMetadata, NotHashChecked };
    Refusal refusal = Refusal::None;
    std::shared_ptr<Common::FastResume> record;
    // The bits are taken on the loop that changes them.
    MainLoop::EngineLoop().QueueWaitTask([self, &refusal, &record] {
        if (!self->torrent_)
            refusal = Refusal::NoMetadata;
        else if (!self->hashChecked_)
            refusal = Refusal::NotHashChecked;
        else
            record = std::make_shared<Common::FastResume>(self->infoHash_, *self->bitfield_);
    });
    if (refusal == Refusal::NoMetadata)
        throw Platform::InvalidOperationException(
            "This action cannot be performed until metadata has been retrieved");
    if (refusal == Refusal::NotHashChecked)
        throw Platform::InvalidOperationException(
            "Fast resume data cannot be created when the TorrentManager has not been hash checked");
    // The record vouches for the pieces it names only once their bytes are on
    // the disk itself, not just in the kernel's cache.
    if (auto engine = Engine(); engine && !engine->Disposed() && !engine->DiskManager()->SyncFiles(self))
        throw Platform::IOException("The torrent's data could not be made durable");
    return *record;
}

// ---- Engine loop ------------------------------------------------------------------

void TorrentManager::HandlePeerConnected(const std::shared_ptr<PeerId>& id, Direction direction) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    mode_->HandlePeerConnected(id, direction);
    RaisePeerConnected(id, direction);
}

void TorrentManager::RaisePeerConnected(const std::shared_ptr<PeerId>& id, Direction direction) {
    auto self = shared_from_this();
    PostEvent<PeerConnectionEventArgs>(
        std::make_shared<const PeerConnectionEventArgs>(self, id, direction),
        [self](const PeerConnectionEventArgs& args) { self->PeerConnected.Raise(args); });
}

// Adds a batch of addresses and returns how many were new. Dialling is queued only if there was at
// least one and the engine is running; the task holds the connection manager weakly, so it does
// not prolong its life.
int TorrentManager::AddPeers(std::span<const std::shared_ptr<Peer>> peers) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    int added = 0;
    for (const auto& peer : peers)
        added += AddPeer(peer);
    // New addresses are dialled now, not at the next tick; after the current
    // loop task, so that several lists arriving together make one attempt.
    if (added > 0) {
        if (auto engine = Engine(); engine && engine->IsRunning() && engine->ConnectionManager()) {
            MainLoop::EngineLoop().QueueTask([connections = std::weak_ptr<Kelvane::Client::ConnectionManager>(
                                                  engine->ConnectionManager())] {
                if (auto manager = connections.lock())
                    manager->TryConnect();
            });
        }
    }
    return added;
}

// Returns 1 for an address taken up and 0 for one refused, so that AddPeers can simply sum the
// results. A null peer, a known one and one on the inactive list are refused.
int TorrentManager::AddPeer(const std::shared_ptr<Peer>& peer) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    if (!peer)
        return 0;
    if (peers_->Contains(*peer))
        return 0;
    if (inactivePeers_.Contains(peer->ConnectionUri))
        return 0;
    peers_->AvailablePeers.push_back(peer);
    // Raised directly on the engine loop, unlike the events that go through PostEvent, so a slow
    // handler here holds up the loop.
    PeerFound.Raise(peer);
    return 1;
}

void TorrentManager::SetMode(std::shared_ptr<Kelvane::Client::Mode> mode) {
#if HALVORN_THREAD_CHECKS
    // Until it is registered a torrent is its creator's alone: the
    // constructor installs the first mode on the creating thread.
    if (Engine())
        HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
#endif
    // The old mode is kept in a local until this function returns, so a mode that asks for its own
    // replacement is not destroyed while the new one takes its first tick.
    auto old = std::exchange(mode_, mode);
    const auto newState = mode->State();
    // Stored before the event is posted and before the tick, so that whatever either of them calls
    // already reads the new state.
    state_.store(newState);
    if (old)
        RaiseTorrentStateChanged(old->State(), newState);
    // The tick may switch again (a hash check of a torrent without files
    // ends here and starts it), so nothing of this switch follows it.
    mode->Tick(0);
    // The parameter keeps this mode alive even if the tick has replaced it. In that case the line
    // for the later mode is logged before this one.
    Logger::GetLogger().Debug("Torrent {0} is in {1}", ToString(), mode->ToString());
}

// Called when a hash pass ends, whether finished, stopped or failed. It settles the bit field and
// the files first, then lets go of those waiting for the check, and only then decides which mode
// comes next.
void TorrentManager::HashingComplete(HashingMode& mode) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    hashChecked_ = mode.AllPiecesHashed();
    if (torrent_ && !hashChecked_) {
        // A pass cut short proves nothing about the pieces it did not reach, so all bits are
        // dropped. Reporting each piece as failed also clears the files' bit fields and tells the
        // event handlers.
        bitfield_->SetAll(false);
        auto self = shared_from_this();
        for (int i = 0; i < bitfield_->Length(); ++i)
            RaisePieceHashed(PieceHashedEventArgs(self, i, false));
    }
    if (auto engine = Engine(); engine && mode.FilesExist())
        engine->DiskManager()->CloseFileStreams(shared_from_this());
    // Signalled before the tests below, so that waiters are released even when the pass was
    // replaced by a stop or ended unfinished.
    mode.SignalHashingWaitHandle();
    // A pass that a stop replaced hands nothing on.
    if (mode_.get() != &mode)
        return;
    // One that ended unfinished by itself (its disk went away) leaves the torrent stopped, unchecked.
    if (!hashChecked_) {
        SetMode(std::make_shared<StoppedMode>(weak_from_this()));
        return;
    }
    if (mode.AutoStart())
        StartChecked();
    else
        SetMode(std::make_shared<StoppedMode>(weak_from_this()));
}

// Records a hash result everywhere but in bitfield_, which the caller sets itself, as
// LoadFastResume does before calling. It updates the files, the peers' allowed-fast lists and the
// unhashed pieces, and then posts the event.
void TorrentManager::RaisePieceHashed(const PieceHashedEventArgs& args) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    const int index = args.PieceIndex();
    const bool passed = args.HashPassed();
    if (torrent_) {
        // One piece can span several files, so the search does not stop at the first match. For a
        // file covering pieces 5 to 8, piece 7 is its bit 2.
        for (const auto& file : torrent_->Files()) {
            if (index >= file->StartPieceIndex() && index <= file->EndPieceIndex()) {
                const int bit = index - file->StartPieceIndex();
                if (bit < file->BitField().Length())
                    file->BitField().Set(bit, passed);
            }
        }
    }
    if (passed) {
        // Only a passed piece is taken off the allowed-fast lists; after a failure it stays there
        // and can still be asked for.
        for (const auto& id : peers_->ConnectedPeers) {
            auto& allowed = id->IsAllowedFastPieces;
            allowed.erase(std::remove(allowed.begin(), allowed.end(), index), allowed.end());
        }
    }
    // The hash result is in: the piece no longer waits for it. Done here, on
    // the loop that owns the field, rather than from the event's thread.
    if (const auto& unhashed = pieceManager_->UnhashedPieces();
        unhashed && index >= 0 && index < unhashed->Length())
        unhashed->Set(index, false);

    auto self = shared_from_this();
    PostEvent<PieceHashedEventArgs>(
        std::make_shared<const PieceHashedEventArgs>(args),
        [self](const PieceHashedEventArgs& event) { self->PieceHashed.Raise(event); });
}

void TorrentManager::RaiseTorrentStateChanged(Common::TorrentState oldState, Common::TorrentState newState) {
    // SetMode has stored this value already. Storing it here also covers a caller that reports a
    // new state without changing the mode, as when a download becomes a seed.
    state_.store(newState);
    auto self = shared_from_this();
    PostEvent<TorrentStateChangedEventArgs>(
        std::make_shared<const TorrentStateChangedEventArgs>(self, oldState, newState),
        [self](const TorrentStateChangedEventArgs& args) { self->TorrentStateChanged.Raise(args); });
}

void TorrentManager::RaisePeersFound(std::shared_ptr<const PeersAddedEventArgs> args) {
    if (!args)
        return;
    auto self = shared_from_this();
    PostEvent<PeersAddedEventArgs>(
        std::move(args), [self](const PeersAddedEventArgs& event) { self->PeersFound.Raise(event); });
}

void TorrentManager::RaisePeerDisconnected(const std::shared_ptr<PeerId>& id, std::string reason) {
    auto self = shared_from_this();
    PostEvent<PeerConnectionEventArgs>(
        std::make_shared<const PeerConnectionEventArgs>(self, id, Direction::None, std::move(reason)),
        [self](const PeerConnectionEventArgs& args) { self->PeerDisconnected.Raise(args); });
}

void TorrentManager::RaiseConnectionAttemptFailed(std::shared_ptr<const PeerConnectionFailedEventArgs> args) {
    if (!args)
        return;
    auto self = shared_from_this();
    PostEvent<PeerConnectionFailedEventArgs>(
        std::move(args),
        [self](const PeerConnectionFailedEventArgs& event) { self->ConnectionAttemptFailed.Raise(event); });
}

// Reads the settings afresh on each call, so a changed limit takes effect without a restart. The
// measured speed is passed along with it.
void TorrentManager::UpdateLimiters() {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    // Only the torrent's own limiters: its groups also hold the engine's,
    // which the engine refills with the global limits.
    ownDownloadLimiter_->UpdateChunks(settings_->MaxDownloadSpeed.load(), monitor_->DownloadSpeed());
    ownUploadLimiter_->UpdateChunks(settings_->MaxUploadSpeed.load(), monitor_->UploadSpeed());
}

// ---- DHT --------------------------------------------------------------------------

bool TorrentManager::CanUseDht() const {
    return settings_->DhtEnabled.load() && (!torrent_ || !torrent_->IsPrivate());
}

// Called on each start, with or without metadata: joins the DHT, asks it for peers and sets up the
// repeated announce.
void TorrentManager::RegisterWithDht() {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    auto engine = Engine();
    if (!engine)
        return;
    const auto& dht = engine->DhtEngine();
    JoinDht(dht);
    // A private torrent takes its peers from its trackers only: it does not
    // even ask the DHT about itself.
    if (CanUseDht())
        dht->GetPeers(infoHash_);

    // A new generation retires the announce timer of an earlier start.
    const std::uint64_t generation = ++startGeneration_;
    std::weak_ptr<TorrentManager> weak = weak_from_this();
    MainLoop::EngineLoop().QueueTimeout(DhtAnnounceInterval, [weak, generation] {
        auto manager = weak.lock();
        if (!manager || manager->startGeneration_ != generation || !manager->mode_->CanAcceptConnections())
            return false;
        auto engine = manager->Engine();
        if (!engine || engine->Disposed())
            return false;
        // Announces only while fewer addresses are waiting than the torrent may have connections:
        // with a limit of 60, 59 waiting peers still lead to an announce and 60 do not. The
        // setting is checked again on each turn, as it may have changed.
        if (manager->CanUseDht() && manager->peers_->AvailablePeers.size() <
                                        static_cast<std::size_t>(manager->settings_->MaxConnections.load()))
            engine->DhtEngine()->Announce(manager->infoHash_, engine->Settings()->ListenPort());
        return true;
    });
}

// Subscribes once per DHT engine: a repeated start finds the same engine and returns, so peers are
// not delivered twice. For a different engine the old subscription is dropped first.
void TorrentManager::JoinDht(const std::shared_ptr<IDhtEngine>& dht) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    if (!dht)
        return;
    if (dhtRegistered_ && dhtSubscribedTo_.lock() == dht)
        return;
    LeaveDht();
    std::weak_ptr<TorrentManager> weak = weak_from_this();
    dhtPeersFoundToken_ = dht->PeersFound().Subscribe([weak](const PeersFoundEventArgs& args) {
        if (auto manager = weak.lock())
            manager->OnDhtPeersFound(args);
    });
    dhtSubscribedTo_ = dht;
    dhtRegistered_ = true;
}

void TorrentManager::LeaveDht() {
    // Not checked: the destructor calls it on whichever thread lets go last.
    if (auto dht = dhtSubscribedTo_.lock())
        dht->PeersFound().Unsubscribe(dhtPeersFoundToken_);
    dhtSubscribedTo_.reset();
    dhtPeersFoundToken_ = 0;
    dhtRegistered_ = false;
}

// May run off the engine loop, so it touches only dhtPeers_, under its mutex, and the atomic
// count; the peer lists are left to the queued task. Results for other torrents arrive here too
// and are dropped by info hash.
void TorrentManager::OnDhtPeersFound(const PeersFoundEventArgs& args) {
    if (args.InfoHash != infoHash_)
        return;
    std::vector<std::shared_ptr<Peer>> peers;
    {
        std::lock_guard lock(dhtPeersMutex_);
        for (const auto& endpoint : args.Peers) {
            if (endpoint.Port <= 0 || endpoint.Port > 65535)
                continue;
            auto peer = std::make_shared<Peer>("", Platform::Uri::Parse("tcp://" + endpoint.ToString()));
            // A set of addresses, so repeats count once: a reply with A and B followed by one with
            // B and C leaves a count of 3. Entries with a port outside 1 to 65535 are neither
            // counted nor added.
            dhtPeers_.insert(peer->ConnectionUri.ToString());
            peers.push_back(std::move(peer));
        }
        dhtPeerCount_.store(static_cast<int>(dhtPeers_.size()));
    }
    std::weak_ptr<TorrentManager> weak = weak_from_this();
    MainLoop::EngineLoop().QueueTask([weak, peers = std::move(peers)] {
        auto manager = weak.lock();
        // Asked on the loop, when the result is about to be used: the setting may have been turned
        // off, or the metadata may have shown the torrent to be private, since the query went out.
        if (!manager || !manager->CanUseDht())
            return;
        const int added = manager->AddPeers(peers);
        // The last number is everything delivered, not the remainder: 5 addresses of which 2 are
        // new are reported as 2 and 5.
        manager->RaisePeersFound(
            std::make_shared<const DhtPeersAddedEventArgs>(manager, added, static_cast<int>(peers.size())));
    });
}

// ---- Trackers -----------------------------------------------------------------------

Tracker::AnnounceRequest TorrentManager::CreateAnnounceRequest(Tracker::TorrentEvent clientEvent) const {
    using Encryption::EncryptionTypes;
    using Encryption::HasFlag;
    auto engine = Engine();
    Tracker::AnnounceRequest request;
    request.ClientEvent = clientEvent;
    request.InfoHash = infoHash_;
    request.BytesDownloaded = monitor_->DataBytesDownloaded();
    request.BytesUploaded = monitor_->DataBytesUploaded();
    // Without metadata the size is unknown; any positive count says "not done".
    request.BytesLeft = 1000;
    if (torrent_)
        request.BytesLeft = static_cast<std::int64_t>((1.0 - bitfield_->PercentComplete() / 100.0) *
                                                      static_cast<double>(torrent_->Size()));
    if (!engine)
        return request;
    const auto& settings = *engine->Settings();
    const auto allowed = settings.AllowedEncryption.load();
    request.RequireEncryption =
        !HasFlag(allowed, EncryptionTypes::PlainText) && ClientEngine::SupportsEncryption;
    request.SupportsEncryption = HasFlag(allowed, EncryptionTypes::RC4Full | EncryptionTypes::RC4Header) &&
                                 ClientEngine::SupportsEncryption;
    // An address set by the user replaces both address and port. Otherwise the port the listener
    // really uses is preferred, and the configured one serves only when there is no listener.
    if (const auto reported = settings.ReportedAddress()) {
        request.ReportedAddress = reported->Address.ToString();
        request.Port = reported->Port;
    } else {
        request.Port = engine->Listener() ? engine->Listener()->EndPoint().Port : settings.ListenPort();
    }
    request.LocalAddress = settings.ListenAddress();
    request.ClientPeerId = engine->PeerId();
    return request;
}

// Must run on the engine loop, as AddPeers asserts. The busy list is emptied before the new
// addresses are checked against the known peers.
void TorrentManager::TrackerPeersReceived(const std::shared_ptr<Tracker::Tracker>& tracker,
                                          std::vector<std::shared_ptr<Peer>> peers) {
    peers_->BusyPeers.clear();
    const int added = AddPeers(peers);
    RaisePeersFound(std::make_shared<const Tracker::TrackerPeersAddedEventArgs>(
        shared_from_this(), added, static_cast<int>(peers.size()), tracker));
}

// ---- State ------------------------------------------------------------------------

std::string TorrentManager::Name() const {
    if (!givenName_.empty())
        return givenName_;
    if (torrent_)
        return torrent_->Name();
    if (magnetLink_ && magnetLink_->Name())
        return *magnetLink_->Name();
    return {};
}

void TorrentManager::SetName(std::string name) {
    if (Engine())
        throw Platform::InvalidOperationException("A torrent can only be renamed before it is registered");
    givenName_ = std::move(name);
}

// Complete means that nothing wanted is missing, so a torrent with skipped files can be complete
// with bits unset. If all files are skipped, nothing is wanted and the answer is true.
bool TorrentManager::Complete() const {
    if (bitfield_->AllTrue())
        return true;
    if (!torrent_)
        return false;
    // The files cover every piece: with none skipped, a piece missing is a
    // wanted piece missing (asked several times a tick, by every torrent).
    const auto& files = torrent_->Files();
    if (std::none_of(files.begin(), files.end(),
                     [](const auto& file) { return file->Priority() == Common::Priority::DoNotDownload; }))
        return false;
    for (const auto& file : files) {
        if (file->Priority() == Common::Priority::DoNotDownload)
            continue;
        // A piece shared by a wanted and a skipped file is still needed. With a wanted file on
        // pieces 0 to 3 and a skipped one on 3 to 7, the torrent is complete once 0 to 3 are
        // there.
        for (int i = file->StartPieceIndex(); i <= file->EndPieceIndex(); ++i)
            if (i >= 0 && i < bitfield_->Length() && !bitfield_->Get(i))
                return false;
    }
    return true;
}

void TorrentManager::SetBitfield(std::shared_ptr<Common::BitField> bitfield) {
    if (!bitfield)
        throw Platform::ArgumentNullException("bitfield");
    bitfield_ = std::move(bitfield);
    // The separately stored length has to follow each exchange of the bit field, or its readers
    // would see the old size.
    bitfieldLength_.store(bitfield_->Length());
}

// Replaces only the pointer. The bit field, the save path and the picker keep their old values;
// AdoptMetadata is the one that brings them into line.
void TorrentManager::SetTorrent(std::shared_ptr<Common::Torrent> torrent) {
    torrent_ = std::move(torrent);
}

// Turns a torrent started without metadata into a full one. The order matters: the bit field and
// save path come first, because the file paths and the picker chain are built from them.
void TorrentManager::AdoptMetadata(std::shared_ptr<Common::Torrent> torrent) {
    if (!torrent)
        throw Platform::ArgumentNullException("torrent");
    torrent_ = std::move(torrent);
    SetBitfield(std::make_shared<Common::BitField>(torrent_->Pieces().Count()));
    // The fetched name is one path element, like a loaded torrent's: it can
    // name no other folder than its own.
    if (torrent_->Files().size() > 1) {
        const std::string folder = SafePathElement(torrent_->Name(), infoHash_);
        std::string trimmed = savePath_;
        while (trimmed.size() > 1 && trimmed.back() == '/')
            trimmed.pop_back();
        const auto slash = trimmed.rfind('/');
        const std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
        // The folder is added only if the save path does not already end in it: "/d" with "Foo"
        // becomes "/d/Foo", while "/d/Foo/" stays as it is. Otherwise the files would land in
        // "/d/Foo/Foo".
        if (last != folder)
            savePath_ = JoinPath(savePath_, folder);
    }
    torrent_->RenameUrlFiles();
    SetFilePaths();
    // A picker set through ChangePicker in the meantime is kept; only the placeholder gives way to
    // the standard chain.
    if (pieceManager_->IsPlaceholderPicker())
        pieceManager_->ChangePicker(CreateStandardPicker(), bitfield_, torrent_->Files());
}

std::span<const std::shared_ptr<Common::TorrentFile>> TorrentManager::Files() const {
    if (!torrent_)
        return {};
    return torrent_->Files();
}

// Built on the first call and then kept, so a name that becomes known later does not show in it.
// The reference stays valid as long as the manager does.
const Common::MagnetLink& TorrentManager::GetOrCreateMagnetLink() {
    if (!magnetLink_)
        magnetLink_.emplace(Name(), infoHash_, announceTiers_);
    return *magnetLink_;
}

std::string TorrentManager::ToString() const {
    return torrent_ ? torrent_->Name() : "<Metadata Mode>";
}

// The disk's view of a torrent: made here so that the disk never looks inside one.
DiskManager::Target::Target(const std::shared_ptr<TorrentManager>& manager) : Manager(manager) {
    if (manager) {
        Torrent = manager->Torrent();
        SaveFolder = manager->SavePath();
        Run = manager->RunNumber();
    }
}

} // namespace Kelvane::Client
