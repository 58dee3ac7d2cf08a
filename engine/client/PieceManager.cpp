/*
 * Chooses which blocks to request from each peer and follows every accepted block through writing,
 * hashing and the judgement of its senders. A block enters at PieceDataReceived and goes to the
 * disk queue; OnBlockWritten asks for the hash after the last block, OnPieceHashed records the
 * result and PieceHashChecked settles it with the peers. The steps share unhashedPieces_, which
 * keeps a full piece from being picked until its result is settled, and failedBy_, which steers
 * retries to other peers. This state belongs to the engine loop, so results from elsewhere are
 * queued back to it, and the callbacks hold weak pointers so that pending disk work does not keep
 * the object alive.
 */
#include "engine/client/PieceManager.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/ConnectionManager.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/messages/RequestMessage.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/picking/IgnoringPicker.hpp"
#include "engine/client/picking/NullPicker.hpp"
#include "engine/client/picking/Piece.hpp"
#include "engine/client/picking/PiecePicker.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/client/runtime/Logger.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/Exceptions.hpp"
#include "platform/ThreadPool.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace Kelvane::Client {

// Starts with a NullPicker and an empty bitfield, so neither pointer is null before ChangePicker
// runs. The manager is held weakly; methods that need it lock it and give up when it is gone.
PieceManager::PieceManager(std::weak_ptr<TorrentManager> manager)
    : manager_(std::move(manager)), picker_(std::make_shared<NullPicker>()),
      unhashedPieces_(std::make_shared<Common::BitField>(0)) {}

PieceManager::~PieceManager() = default;

// Wraps the given picker in two filters and installs it. Both filters share their bitfields with
// this class and the caller, so a bit set later takes effect without rebuilding the chain.
void PieceManager::ChangePicker(std::shared_ptr<PiecePicker> picker,
                                std::shared_ptr<Common::BitField> ownBitfield, FileList files) {
#if HALVORN_THREAD_CHECKS
    // The torrent's constructor installs the first picker on its creator's thread.
    if (auto manager = manager_.lock(); manager && manager->Engine())
        HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
#endif
    if (!picker)
        throw Platform::ArgumentNullException("picker");
    if (!ownBitfield)
        throw Platform::ArgumentNullException("ownBitfield");
    // Replaced only when the piece count differs, so pieces still waiting for their hash stay
    // marked across a change of picker.
    if (unhashedPieces_->Length() != ownBitfield->Length())
        unhashedPieces_ = std::make_shared<Common::BitField>(ownBitfield->Length());
    // Pieces we have and pieces awaiting their hash are never picked.
    auto chain = std::make_shared<IgnoringPicker>(
        unhashedPieces_, std::make_shared<IgnoringPicker>(ownBitfield, std::move(picker)));
    // The old picker's active requests are handed to the new chain, which must happen before
    // picker_ is overwritten, or blocks already on their way would be unknown to it.
    chain->Initialise(std::move(ownBitfield), files, picker_->ExportActiveRequests());
    picker_ = std::move(chain);
    placeholder_ = false;
}

// Forgets the hashing marks and the failed senders along with the picker's state, while the picker
// chain itself stays installed.
void PieceManager::Reset() {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    unhashedPieces_->SetAll(false);
    failedBy_.clear();
    picker_->Reset();
}

// Returns a copy of the peer's bitfield without the pieces it should not be asked for now, or null
// when nothing is held back, which spares the copy in the usual case. A piece is held back only if
// this peer helped in its last failed attempt and another connected peer, not among those senders,
// has it.
std::unique_ptr<Common::BitField> PieceManager::HeldBackFrom(const PeerId& id,
                                                             const Common::BitField& pieces) const {
    std::unique_ptr<Common::BitField> held;
    auto manager = manager_.lock();
    if (failedBy_.empty() || !manager)
        return held;
    const auto sentSome = [](const std::vector<std::shared_ptr<Peer>>& senders, const Peer& peer) {
        return std::any_of(senders.begin(), senders.end(),
                           [&peer](const auto& sender) { return sender->Equals(peer); });
    };
    for (const auto& failed : failedBy_) {
        const int index = failed.first;
        const auto& senders = failed.second;
        if (index >= pieces.Length() || !pieces.Get(index) || !sentSome(senders, *id.Peer))
            continue;
        const auto& others = manager->Peers().ConnectedPeers;
        // Without such a peer the piece stays allowed, or it could never finish. If A sent a bad
        // piece 7 and B has it too, A is not asked; once B disconnects, A may be asked again.
        const bool elsewhere = std::any_of(others.begin(), others.end(), [&](const auto& other) {
            return other.get() != &id && other->Connection && other->BitField() &&
                   index < other->BitField()->Length() && other->BitField()->Get(index) &&
                   !sentSome(senders, *other->Peer);
        });
        if (!elsewhere)
            continue;
        if (!held)
            held = std::make_unique<Common::BitField>(pieces);
        held->Set(index, false);
    }
    return held;
}

// Fills the peer's request queue up to its limit, first with blocks of pieces already begun and
// then with new picks.
void PieceManager::AddPieceRequests(const std::shared_ptr<PeerId>& id) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    auto manager = manager_.lock();
    if (!manager || !id)
        return;
    const int max = id->MaxPendingRequests();
    if (id->AmRequestingPiecesCount >= max)
        return;

    int count = 1;
    const auto& torrent = manager->Torrent();
    if (torrent &&
        (id->Peer->ConnectionUri.Scheme() == "http" || id->Peer->ConnectionUri.Scheme() == "https") &&
        torrent->PieceLength() > 0) {
        // A web seed answers whole ranges: ask it for about 2 MiB of whole pieces.
        const int pieceLength = torrent->PieceLength();
        // With 256 KiB pieces this is 8 pieces' worth of blocks. With 4 MiB pieces the division
        // gives 0, which is raised to 1 so that one whole piece is still asked for.
        count = std::max(1, 2097152 / pieceLength) * (pieceLength / Piece::BlockSize);
    }

    // Each request the picker makes counts in AmRequestingPiecesCount; a
    // picker that answers without counting one must not spin this loop.
    if (!id->IsChoking() || id->SupportsFastPeer()) {
        // Continuing comes first so that begun pieces are completed before more are opened. A
        // choking peer gets here only if it supports the fast extension.
        while (id->AmRequestingPiecesCount < max) {
            const int before = id->AmRequestingPiecesCount;
            auto request = picker_->ContinueExistingRequest(id);
            if (!request)
                break;
            id->Enqueue(std::move(request));
            if (id->AmRequestingPiecesCount <= before)
                break;
        }
    }

    // New picks from a choking peer make sense only for pieces it has explicitly allowed, which
    // needs both the fast extension and a non-empty allowed set.
    if (id->IsChoking() && !(id->SupportsFastPeer() && !id->IsAllowedFastPieces.empty()))
        return;
    const auto& bitfield = id->BitField();
    if (!bitfield)
        return;
    const auto& peers = manager->Peers().ConnectedPeers;
    // A piece that failed its hash is fetched from another peer first.
    const auto heldBack = HeldBackFrom(*id, *bitfield);
    // A reference to one of two bitfields; heldBack lives to the end of the function, so it stays
    // valid through the loop.
    const auto& candidates = heldBack ? *heldBack : *bitfield;
    // The limit is tested before a pick and not within it, so a bundle of several requests may
    // carry the count past max.
    while (id->AmRequestingPiecesCount < max) {
        const int before = id->AmRequestingPiecesCount;
        auto bundle = picker_->PickPiece(id, candidates, peers, count, 0, bitfield->Length());
        if (!bundle)
            break;
        id->Enqueue(std::move(bundle));
        if (id->AmRequestingPiecesCount <= before)
            break;
    }
}

// Tells whether the peer has something we want. It also refreshes the peer's IsSeeder flag, so
// calling it is not free of side effects.
bool PieceManager::IsInteresting(const std::shared_ptr<PeerId>& id) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    auto manager = manager_.lock();
    if (!manager || !id || manager->Complete())
        return false;
    const auto& bitfield = id->BitField();
    if (!bitfield)
        return false;
    id->Peer->IsSeeder = bitfield->AllTrue();
    // A peer with every piece must have one we lack, because a complete torrent has already
    // returned above.
    if (id->Peer->IsSeeder)
        return true;
    return picker_->IsInteresting(*bitfield);
}

// Takes in one block. Nothing is recorded until the size check, the picker and FindBlock have
// accepted it, so a block the picker rejects leaves the peer's counters and the disk untouched.
void PieceManager::PieceDataReceived(const std::shared_ptr<PeerId>& id,
                                     const std::shared_ptr<Messages::PieceMessage>& message) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    auto manager = manager_.lock();
    if (!manager || !id || !message)
        return;
    // A block must carry the bytes it claims before anything counts it.
    if (message->RequestLength <= 0 ||
        message->Data.Size() < static_cast<std::size_t>(message->RequestLength))
        return;
    auto piece =
        picker_->ValidatePiece(id, message->PieceIndex, message->StartOffset, message->RequestLength);
    if (!piece)
        return;
    const Block* block = piece->FindBlock(message->StartOffset, message->RequestLength);
    const auto& torrent = manager->Torrent();
    auto engine = manager->Engine();
    if (!block || !torrent)
        return;
    // Blocks lie BlockSize apart, so an offset of 2 * BlockSize is index 2. The index is worked
    // out now because the write callback carries it instead of a pointer into the piece.
    const int blockIndex = message->StartOffset / Piece::BlockSize;

    id->LastBlockReceived = PeerId::Clock::now();
    id->BlockDelivered();
    // The arguments are built only when someone listens. The handlers run on the thread pool, so
    // self is captured strongly to keep the event alive until they have run.
    if (!BlockReceived.Empty()) {
        auto self = shared_from_this();
        Platform::ThreadPool::Instance().PostEvent(
            [self, args = BlockEventArgs(manager, *block, piece, id)] { self->BlockReceived.Raise(args); });
    }

    // Widened before multiplying: piece 3000 of 1 MiB starts at byte 3145728000, which does not
    // fit in a 32-bit int.
    const std::int64_t offset =
        static_cast<std::int64_t>(message->PieceIndex) * torrent->PieceLength() + message->StartOffset;
    // Marked at the last arrival, not the last write, so the picker leaves the piece alone while
    // its blocks are being written and hashed. PieceHashChecked takes the mark away.
    if (piece->AllBlocksReceived())
        unhashedPieces_->Set(piece->Index(), true);

    if (!engine || !engine->DiskManager()) {
        // Nowhere to write: the block cannot count as written, and the piece
        // will be fetched again once the picker forgets it.
        return;
    }
    std::weak_ptr<PieceManager> weak = weak_from_this();
    // The block's buffer moves to the disk queue, so message->Data must not be used after this
    // call.
    engine->DiskManager()->QueueWrite(manager, offset, std::move(message->Data), message->RequestLength,
                                      [weak, piece, blockIndex](bool) {
                                          // On the disk loop: the piece belongs to the engine loop.
                                          MainLoop::EngineLoop().QueueTask([weak, piece, blockIndex] {
                                              if (auto self = weak.lock())
                                                  self->OnBlockWritten(piece, blockIndex);
                                          });
                                      });
}

// Marks one block as written and starts hashing when it was the last. Blocks may finish in any
// order, since the test looks at the whole piece.
void PieceManager::OnBlockWritten(const std::shared_ptr<Piece>& piece, int blockIndex) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    auto& blocks = piece->Blocks();
    if (blockIndex < 0 || static_cast<std::size_t>(blockIndex) >= blocks.size())
        return;
    // Once per block: the write of a block fetched twice completes twice.
    if (blocks[static_cast<std::size_t>(blockIndex)].Written())
        return;
    blocks[static_cast<std::size_t>(blockIndex)].SetWritten(true);
    // Together with the check for repeated writes, this lets only the write that completes the
    // piece go on, so it is hashed once and not for each late duplicate.
    if (!piece->AllBlocksWritten())
        return;

    auto manager = manager_.lock();
    auto engine = manager ? manager->Engine() : nullptr;
    if (!engine || !engine->DiskManager())
        return;
    Logger::GetLogger().Debug("Piece downloaded: {0}", piece->Index());
    std::weak_ptr<PieceManager> weak = weak_from_this();
    // This callback calls OnPieceHashed directly, unlike the write callback above, so it has to
    // arrive on the engine loop, which OnPieceHashed asserts.
    engine->DiskManager()->BeginGetHash(manager, piece->Index(),
                                        [weak, piece](std::optional<DiskManager::PieceHash> hash) {
                                            if (auto self = weak.lock())
                                                self->OnPieceHashed(piece, hash);
                                        });
}

void PieceManager::OnPieceHashed(const std::shared_ptr<Piece>& piece,
                                 const std::optional<std::array<std::uint8_t, 20>>& hash) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    auto manager = manager_.lock();
    if (!manager)
        return;
    const auto& torrent = manager->Torrent();
    const int index = piece->Index();
    // The index must fit both the torrent's hash list and our own bitfield, as both are used
    // below.
    if (!torrent || index < 0 || index >= torrent->Pieces().Count() || index >= manager->Bitfield()->Length())
        return;
    // A missing hash counts as a failed piece, so an unreadable piece is treated like a wrong one.
    const bool passed = hash.has_value() && torrent->Pieces().IsValid(*hash, index);
    // Written for both outcomes: a failure also clears a bit that was set before.
    manager->Bitfield()->Set(index, passed);

    std::weak_ptr<PieceManager> weak = weak_from_this();
    // The bit is set before this task is queued. Until it runs, unhashedPieces_ still covers the
    // piece, so a failed one is not picked again before its senders are noted in failedBy_.
    MainLoop::EngineLoop().QueueTask([weak, piece, passed] {
        if (auto self = weak.lock())
            self->PieceHashChecked(piece, passed);
    });
}

// Settles a hash result: frees the piece for picking, raises the event, notes or forgets the bad
// senders, and adjusts each contributor's failure counts.
void PieceManager::PieceHashChecked(const std::shared_ptr<Piece>& piece, bool passed) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    auto manager = manager_.lock();
    if (!manager)
        return;
    const int index = piece->Index();
    if (index < unhashedPieces_->Length())
        unhashedPieces_->Set(index, false);
    if (!passed)
        manager->IncrementHashFails();
    manager->RaisePieceHashed(PieceHashedEventArgs(manager, index, passed));

    // Every peer that sent a block of this piece shares in its result.
    std::vector<std::shared_ptr<PeerId>> contributors;
    // Built by peer and not by block, so a peer that sent ten blocks of a bad piece is charged one
    // failure, not ten.
    for (const auto& block : piece->Blocks()) {
        auto id = block.RequestedOff();
        if (!id)
            continue;
        const bool seen = std::any_of(contributors.begin(), contributors.end(),
                                      [&id](const auto& other) { return other->Equals(*id); });
        if (!seen)
            contributors.push_back(std::move(id));
    }
    if (passed) {
        // A good copy ends the search, so the piece no longer restricts whom we ask.
        failedBy_.erase(index);
    } else {
        auto& senders = failedBy_[index];
        // Only the latest attempt's senders are kept. If A fails and then B fails, the entry names
        // B alone and A may be asked again.
        senders.clear();
        for (const auto& id : contributors)
            senders.push_back(id->Peer);
    }
    auto engine = manager->Engine();
    for (const auto& id : contributors) {
        // Disconnected contributors keep their counts as they are, though a failure still lists
        // them in failedBy_.
        if (!id->Connection)
            continue;
        auto& peer = *id->Peer;
        if (passed) {
            // A good piece takes back one repeated failure, never below zero; TotalHashFails is
            // not lowered here, so the limit below counts failures over time.
            if (peer.RepeatedHashFails > 0)
                --peer.RepeatedHashFails;
        } else {
            ++peer.RepeatedHashFails;
            ++peer.TotalHashFails;
        }
        // Past the limit every further piece it helps with closes it again;
        // the ban keeps it from being dialled or accepted once more.
        if (peer.TotalHashFails >= MaxHashFails) {
            auto& peers = manager->Peers();
            // Checked first, because a peer past the limit can come through here again and would
            // otherwise be listed twice.
            if (!peers.IsBanned(peer))
                peers.BannedPeers.push_back(id->Peer);
            if (engine && engine->ConnectionManager())
                engine->ConnectionManager()->CleanupSocket(id, "Too many hash fails");
        }
    }
    // Added last, after the event and the peers' counts, and only for pieces that passed.
    if (passed)
        manager->FinishedPieces().push_back(index);
}

} // namespace Kelvane::Client
