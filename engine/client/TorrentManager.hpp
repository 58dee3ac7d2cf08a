// One torrent inside the engine: its metainfo (or, from a magnet link, only
// its info hash until the metadata arrives), where its files go, its settings,
// the pieces it has, its peers, trackers, rate limiters and its current Mode.
// The app makes one per torrent, registers it with the ClientEngine, then
// starts, pauses, stops and hash-checks it; what the torrent does at each tick
// and with each peer message is its mode's business.
//
// Threads. All state belongs to the engine loop (MainLoop::EngineLoop()).
// The public operations (Start, Stop, Pause, HashCheck, ChangePicker,
// LoadFastResume) run their body there and wait, so any thread but the disk
// and DHT loops may call them; failures reach the caller as TorrentException
// "Exception in mainloop" with the cause inside. SetError queues without
// waiting (the disk loop calls it). State() and the other reads marked "any
// thread" are atomics or snapshots the loop publishes. Everything else: engine
// loop only.
// Events are raised on the event strand, except PeerFound (on the loop).
//
// Equal when the info hashes are; text form: the name, or "<Metadata Mode>".
#pragma once

#include "engine/client/TorrentEventArgs.hpp"
#include "engine/client/disk/TorrentError.hpp"
#include "engine/client/tracker/ITrackerOwner.hpp"
#include "engine/common/InfoHash.hpp"
#include "engine/common/MagnetLink.hpp"
#include "engine/common/RawTrackerTierList.hpp"
#include "engine/common/TorrentState.hpp"
#include "platform/Event.hpp"
#include "platform/Uri.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace Kelvane::Common {
class BitField;
class FastResume;
class Torrent;
class TorrentFile;
} // namespace Kelvane::Common
namespace Kelvane::Client::Tracker {
class ITrackerManager;
}

namespace Kelvane::Client {

class ClientEngine;
class ConnectionMonitor;
class HashingMode;
class IChokeStrategy;
class IDhtEngine;
class Mode;
class Peer;
class PeerId;
class PeerManager;
class PieceManager;
class PiecePicker;
class RateLimiter;
class RateLimiterGroup;
struct PeersFoundEventArgs;
class TorrentSettings;

// Addresses the inactive-peer check closed, never dialled again, with the
// time of the check's last run.
struct InactivePeerList {
    std::vector<Platform::Uri> Uris;
    std::chrono::steady_clock::time_point LastRun;

    bool Contains(const Platform::Uri& uri) const {
        for (const auto& entry : Uris)
            if (entry == uri)
                return true;
        return false;
    }
};

class TorrentManager : public std::enable_shared_from_this<TorrentManager>, public Tracker::ITrackerOwner {
public:
    using Clock = std::chrono::steady_clock;

    // --- Construction (each null argument is an ArgumentNullException naming it) ---
    // Base directory: "" for a one-file torrent, else the torrent's name
    // without the characters file names may not hold (the info hash in hex
    // when nothing usable is left). A lone file is named the same way.
    static std::shared_ptr<TorrentManager> Create(std::shared_ptr<Common::Torrent> torrent,
                                                  std::string savePath,
                                                  std::shared_ptr<TorrentSettings> settings);
    // Files go under savePath/baseDirectory, a non-empty baseDirectory being
    // made one folder name as above; ".url" files are renamed; the standard
    // picker chain is installed.
    static std::shared_ptr<TorrentManager> Create(std::shared_ptr<Common::Torrent> torrent,
                                                  std::string savePath,
                                                  std::shared_ptr<TorrentSettings> settings,
                                                  std::string baseDirectory);
    // Without metadata: one tier of the link's trackers; the .torrent is
    // written to torrentSave when the metadata arrives. A link without info
    // hash is an ArgumentNullException "infoHash".
    static std::shared_ptr<TorrentManager> Create(Common::MagnetLink magnetLink, std::string savePath,
                                                  std::shared_ptr<TorrentSettings> settings,
                                                  std::string torrentSave);
    static std::shared_ptr<TorrentManager> Create(Common::InfoHash infoHash, std::string savePath,
                                                  std::shared_ptr<TorrentSettings> settings,
                                                  std::string torrentSave,
                                                  Common::RawTrackerTierList announces);
    ~TorrentManager();
    TorrentManager(const TorrentManager&) = delete;
    TorrentManager& operator=(const TorrentManager&) = delete;

    // --- Events ---
    Platform::Event<const PeerConnectionEventArgs&> PeerConnected;
    Platform::Event<const PeerConnectionEventArgs&> PeerDisconnected;
    Platform::Event<const PeerConnectionFailedEventArgs&> ConnectionAttemptFailed;
    // Tracker, DHT, local discovery or peer exchange peers (see the subclasses).
    Platform::Event<const PeersAddedEventArgs&> PeersFound;
    Platform::Event<const PieceHashedEventArgs&> PieceHashed;
    Platform::Event<const TorrentStateChangedEventArgs&> TorrentStateChanged;
    // One peer newly known; synchronously on the engine loop (peer exchange listens).
    Platform::Event<const std::shared_ptr<Peer>&> PeerFound;
    Platform::Event<> MetadataReceived;

    // --- Public operations (any thread; run on the engine loop and wait) ---
    // Registered engine required ("This manager has not been registed with an
    // Engine"; a disposed engine: InvalidOperationException "The registered
    // engine has been disposed"). Paused: back to downloading. In error or
    // already running: nothing. No metadata: MetadataMode fetches it. Not
    // hash-checked: a hash check that starts the torrent when it ends. Else
    // announce Started, enter DownloadMode (InitialSeedingMode for a complete
    // torrent whose settings ask for it), broadcast on the LAN, register
    // with the DHT.
    void Start();
    // Winds the torrent down through StoppingMode (from Error: straight to
    // StoppedMode, the error cleared).
    void Stop();
    // Stop, then wait until the state is Stopped or Error. Never on the engine loop.
    void StopAndWait();
    // Downloading or Seeding: PausedMode (connections stay, transfers wait).
    void Pause();
    // Only when the mode allows it ("A hashcheck can only be performed when the
    // manager is stopped. State is: {0}"); autoStart starts the torrent after.
    void HashCheck(bool autoStart);
    // Queues the error state (once; a second failure while in it is dropped).
    // With a run, only while that run lasts (see DiskManager::Target::Run).
    // Any thread, never waits.
    static void SetError(const std::shared_ptr<TorrentManager>& manager, Reason reason,
                         std::exception_ptr failure, std::optional<std::uint64_t> run = std::nullopt);
    // Installs a picker chain (the piece manager wraps it); null is an
    // ArgumentNullException "picker".
    void ChangePicker(std::shared_ptr<PiecePicker> picker);
    // Priority > RarestFirst > Randomised > CreateBasePicker().
    std::shared_ptr<PiecePicker> CreateStandardPicker();
    // EndGameSwitcher(StandardPicker, EndGamePicker).
    std::shared_ptr<PiecePicker> CreateBasePicker();
    // Applies a stored record to a stopped torrent with metadata: its bits, one
    // PieceHashed per piece, hash-checked. Mismatch: ArgumentException "The
    // fast resume data does not match this torrent" naming "fastResumeData".
    void LoadFastResume(const Common::FastResume& data);
    // A record of the verified pieces (metadata and a hash check required;
    // InvalidOperationExceptions otherwise). Their data is made durable
    // first (waiting on the disk loop); when that fails, an IOException and
    // no record. Not on the disk loop.
    Common::FastResume SaveFastResume();

    // --- Engine loop ---
    // A connection of this torrent is ready (from the connection manager): the
    // mode greets the peer, then PeerConnected.
    void HandlePeerConnected(const std::shared_ptr<PeerId>& id, Direction direction);
    // PeerConnected alone: a web seed is never greeted by the mode.
    void RaisePeerConnected(const std::shared_ptr<PeerId>& id, Direction direction);
    // Known peers and addresses marked inactive are not added; each new one
    // goes to the available peers and raises PeerFound; a running engine
    // dials them once the current loop task is done. Returns the count added.
    int AddPeers(std::span<const std::shared_ptr<Peer>> peers);
    int AddPeer(const std::shared_ptr<Peer>& peer);
    // Installs the mode and runs its Tick(0); raises TorrentStateChanged
    // (not for the first mode).
    void SetMode(std::shared_ptr<Kelvane::Client::Mode> mode);
    // The end of a hashing pass (HashingMode).
    void HashingComplete(HashingMode& mode);
    // Per file bit fields, allowed-fast lists, then PieceHashed.
    void RaisePieceHashed(const PieceHashedEventArgs& args);
    // For a state change inside one mode (Downloading -> Seeding).
    void RaiseTorrentStateChanged(Common::TorrentState oldState, Common::TorrentState newState);
    void RaisePeersFound(std::shared_ptr<const PeersAddedEventArgs> args);
    void RaisePeerDisconnected(const std::shared_ptr<PeerId>& id, std::string reason);
    void RaiseConnectionAttemptFailed(std::shared_ptr<const PeerConnectionFailedEventArgs> args);
    // The once-a-second refill of the torrent's own limiters (even ticks).
    void UpdateLimiters();
    // Frees the block requests that timed out, while Downloading or Seeding.
    // The engine's tick sweeps every torrent at once (ClientEngine::Tick):
    // one timer per torrent woke the loop hundreds of times a second.
    void CancelTimedOutRequests();
    // At every start: the DHT's peers-found subscription (once), a lookup,
    // and an announce every 10 minutes while the torrent takes connections.
    void RegisterWithDht();
    // Listens to that DHT's peers from now on, leaving the one listened to
    // before (the engine replaced its DHT).
    void JoinDht(const std::shared_ptr<IDhtEngine>& dht);
    // Stops listening to the DHT's peers (unregistration).
    void LeaveDht();
    // The settings allow the DHT and the torrent is not private.
    bool CanUseDht() const;

    // --- State ---
    // The mode's state. Any thread.
    Common::TorrentState State() const { return state_.load(); }
    // The name shown for the torrent: the one given by SetName, else the
    // torrent's, else (without metadata) the link's display name; "" with none.
    std::string Name() const;
    // A name the user gave the torrent. Only what the app shows changes: the
    // metainfo keeps its own, which web seed URLs and the served metadata use,
    // and the files stay where SavePath puts them. Empty: the metainfo's name
    // again. Before registration only (Name is read without a lock):
    // InvalidOperationException once registered.
    void SetName(std::string name);
    // Every wanted piece is present (files at DoNotDownload do not count).
    bool Complete() const;
    // The torrent's piece count, 1 without metadata. Any thread (decoders read it).
    int BitfieldLength() const { return bitfieldLength_.load(); }
    // The torrent's files in metainfo order; none without metadata.
    std::span<const std::shared_ptr<Common::TorrentFile>> Files() const;

    // --- Fields ---
    // Pieces we have; the live field, shared with pickers and messages.
    const std::shared_ptr<Common::BitField>& Bitfield() const { return bitfield_; }
    void SetBitfield(std::shared_ptr<Common::BitField> bitfield);
    // Set by registration, cleared by unregistration.
    std::shared_ptr<ClientEngine> Engine() const { return engine_.lock(); }
    void SetEngine(const std::shared_ptr<ClientEngine>& engine) { engine_ = engine; }
    // The cause of the error state; set through SetError, cleared by Stop.
    const std::optional<TorrentError>& Error() const { return error_; }
    // Changes at every Stop, which ends a run; any thread.
    std::uint64_t RunNumber() const { return run_.load(); }
    // Passed pieces still to be announced with Have messages at the next tick.
    std::deque<int>& FinishedPieces() { return finishedPieces_; }
    bool HashChecked() const { return hashChecked_; }
    void SetHashChecked(bool value) { hashChecked_ = value; }
    int HashFails() const { return hashFails_.load(); }
    void IncrementHashFails() { hashFails_.fetch_add(1); }
    const Common::InfoHash& InfoHash() const { return infoHash_; }
    const std::shared_ptr<Kelvane::Client::Mode>& Mode() const { return mode_; }
    const std::shared_ptr<ConnectionMonitor>& Monitor() const { return monitor_; }
    Kelvane::Client::PeerManager& Peers() { return *peers_; }
    const std::shared_ptr<Kelvane::Client::PieceManager>& PieceManager() const { return pieceManager_; }
    // The folder every file of the torrent lies in (the disk refuses any
    // file whose FullPath would leave it).
    const std::string& SavePath() const { return savePath_; }
    void SetSavePath(std::string savePath) { savePath_ = std::move(savePath); }
    const std::shared_ptr<RateLimiterGroup>& UploadLimiter() const { return uploadLimiter_; }
    const std::shared_ptr<RateLimiterGroup>& DownloadLimiter() const { return downloadLimiter_; }
    const std::shared_ptr<TorrentSettings>& Settings() const { return settings_; }
    // The last start or hash check.
    Clock::time_point StartTime() const { return startTime_; }
    // Null until the metadata is known.
    const std::shared_ptr<Common::Torrent>& Torrent() const { return torrent_; }
    void SetTorrent(std::shared_ptr<Common::Torrent> torrent);
    // The metadata arrived (MetadataMode): the torrent, a clear bit field of
    // its pieces, the standard picker chain, the save folder (a multi-file
    // torrent's own folder added unless the folder already is it) and the
    // files' paths. Engine loop.
    void AdoptMetadata(std::shared_ptr<Common::Torrent> torrent);
    // Where the metadata mode writes the .torrent; none for managers made from one.
    const std::optional<std::string>& TorrentSave() const { return torrentSave_; }
    const std::shared_ptr<Tracker::ITrackerManager>& TrackerManager() const { return trackerManager_; }
    // What the trackers see of the torrent (Tracker::ITrackerOwner; engine loop).
    bool CanAnnounce() const override { return Engine() != nullptr; }
    Tracker::AnnounceRequest CreateAnnounceRequest(Tracker::TorrentEvent clientEvent) const override;
    void TrackerPeersReceived(const std::shared_ptr<Tracker::Tracker>& tracker,
                              std::vector<std::shared_ptr<Peer>> peers) override;
    const std::shared_ptr<IChokeStrategy>& ChokeReviewer() const { return chokeReviewer_; }
    void SetChokeReviewer(std::shared_ptr<IChokeStrategy> reviewer) { chokeReviewer_ = std::move(reviewer); }
    // Peers we unchoke now (+1 per unchoke, -1 per choke).
    int UploadingTo() const { return uploadingTo_; }
    void SetUploadingTo(int value) { uploadingTo_ = value; }
    InactivePeerList& InactivePeers() { return inactivePeers_; }
    // The link the manager was made from, or one built and kept on first request.
    const Common::MagnetLink& GetOrCreateMagnetLink();
    // Distinct peers the DHT reported (the app shows the count). Any thread.
    int DhtPeerCount() const { return dhtPeerCount_.load(); }
    bool DhtRegistered() const { return dhtRegistered_; }
    const Common::RawTrackerTierList& AnnounceTiers() const { return announceTiers_; }
    // The app's: stop this torrent when it completes. Any thread.
    bool StopOnComplete() const { return stopOnComplete_.load(); }
    void SetStopOnComplete(bool value) { stopOnComplete_.store(value); }
    // The app's download-queue position; the engine never reads it. Any thread.
    std::optional<int> QueueOrder() const {
        const int value = queueOrder_.load();
        return value < 0 ? std::nullopt : std::optional<int>(value);
    }
    // Queue positions are 0 or more; a negative value is stored as none.
    void SetQueueOrder(std::optional<int> value) { queueOrder_.store(value.value_or(-1) < 0 ? -1 : *value); }
    // The end-game picker is in use.
    bool IsInEndGame() const { return isInEndGame_; }
    void SetIsInEndGame(bool value) { isInEndGame_ = value; }

    bool operator==(const TorrentManager& other) const { return infoHash_ == other.infoHash_; }
    std::size_t GetHashCode() const { return std::hash<Common::InfoHash>()(infoHash_); }
    std::string ToString() const;

private:
    TorrentManager(Common::InfoHash infoHash, std::string savePath, std::shared_ptr<TorrentSettings> settings,
                   Common::RawTrackerTierList announceTiers);
    // The part common to every constructor, once the object is shared.
    void Initialise(const std::string& baseDirectory);
    // "This manager has not been registed with an Engine", or a disposed engine.
    void CheckRegistered() const;
    // The bodies of Start and HashCheck, on the loop (HashingComplete starts inline).
    void StartOnLoop();
    // The start of a torrent whose bit field a check vouches for.
    void StartChecked();
    void HashCheckOnLoop(bool autoStart);
    // Clears HashChecked when a file that should hold verified pieces is gone.
    void CheckFilesExist();
    // Each file's FullPath under the save folder, unless they already lie there.
    void SetFilePaths();
    void OnDhtPeersFound(const PeersFoundEventArgs& args);

    Common::InfoHash infoHash_;
    std::string savePath_;
    std::shared_ptr<TorrentSettings> settings_;
    Common::RawTrackerTierList announceTiers_;
    std::shared_ptr<Common::Torrent> torrent_;
    std::optional<Common::MagnetLink> magnetLink_;
    std::string givenName_;
    std::optional<std::string> torrentSave_;
    std::weak_ptr<ClientEngine> engine_;
    std::shared_ptr<Common::BitField> bitfield_;
    std::atomic<int> bitfieldLength_{1};
    std::shared_ptr<Kelvane::Client::Mode> mode_;
    std::atomic<Common::TorrentState> state_{Common::TorrentState::Stopped};
    std::optional<TorrentError> error_;
    std::deque<int> finishedPieces_;
    bool hashChecked_ = false;
    std::atomic<int> hashFails_{0};
    std::shared_ptr<ConnectionMonitor> monitor_;
    std::unique_ptr<Kelvane::Client::PeerManager> peers_;
    std::shared_ptr<Kelvane::Client::PieceManager> pieceManager_;
    std::shared_ptr<Tracker::ITrackerManager> trackerManager_;
    std::shared_ptr<IChokeStrategy> chokeReviewer_;
    std::shared_ptr<RateLimiterGroup> uploadLimiter_;
    std::shared_ptr<RateLimiterGroup> downloadLimiter_;
    // The torrent's own limiters inside its groups: its refill touches only these.
    std::shared_ptr<RateLimiter> ownUploadLimiter_;
    std::shared_ptr<RateLimiter> ownDownloadLimiter_;
    // Counts starts, so that the timers of an earlier start end.
    std::uint64_t startGeneration_ = 0;
    // Counts the Stops; read by the disk's targets on any thread.
    std::atomic<std::uint64_t> run_{0};
    Clock::time_point startTime_{};
    int uploadingTo_ = 0;
    InactivePeerList inactivePeers_;
    std::mutex dhtPeersMutex_;                 // the DHT's thread adds, the app counts
    std::unordered_set<std::string> dhtPeers_; // by address
    std::atomic<int> dhtPeerCount_{0};
    bool dhtRegistered_ = false;
    std::weak_ptr<IDhtEngine> dhtSubscribedTo_;
    std::uint64_t dhtPeersFoundToken_ = 0;
    std::atomic<bool> stopOnComplete_{false};
    std::atomic<int> queueOrder_{-1}; // -1: no value
    bool isInEndGame_ = false;
};

} // namespace Kelvane::Client
