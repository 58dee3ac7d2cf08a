/*
 * Tracks the pieces being downloaded and decides which block to ask a peer for next. requests_
 * holds those pieces sorted by index, inProgress_ mirrors it with one bit per piece, and open_ is
 * a sorted list of pieces that may still have blocks to hand out. PickPiece continues started
 * pieces before it opens new ones through Add, ValidatePiece marks an arriving block and removes a
 * piece once it is complete, and the cancel methods free blocks through CancelWhere. A change to
 * requests_ has to be matched in inProgress_, or a piece could be started twice or never again.
 */
#include "engine/client/picking/StandardPicker.hpp"

#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/messages/RequestMessage.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/runtime/ClientIdentity.hpp"
#include "engine/client/runtime/Logger.hpp"
#include "engine/common/BitField.hpp"
#include "platform/Exceptions.hpp"

#include <algorithm>
#include <utility>

namespace Kelvane::Client {

namespace {

// A peer without a field has nothing, and an index outside its field counts as not had. The peer
// itself must not be null.
bool Has(const std::shared_ptr<PeerId>& peer, int index) {
    const auto& pieces = peer->BitField();
    return pieces && index >= 0 && index < pieces->Length() && pieces->Get(index);
}

// Accepts null because the requester of a block may be gone; that counts as no failures.
bool HasRepeatedHashFails(const std::shared_ptr<PeerId>& peer) {
    return peer && peer->Peer && peer->Peer->RepeatedHashFails > 0;
}

// The first block of the piece neither requested nor received.
Block* FirstOpenBlock(Piece& piece) {
    for (auto& block : piece.Blocks())
        if (!block.Requested() && !block.Received())
            return &block;
    return nullptr;
}

// Passes null on as null, so callers can wrap a lookup's result without testing it first.
std::shared_ptr<Messages::MessageBundle> Bundle(std::shared_ptr<Messages::RequestMessage> request) {
    if (!request)
        return nullptr;
    auto bundle = std::make_shared<Messages::MessageBundle>();
    bundle->Messages.push_back(std::move(request));
    return bundle;
}

} // namespace

StandardPicker::StandardPicker(int pieceLength, std::int64_t torrentSize)
    : PiecePicker(nullptr), pieceLength_(pieceLength), torrentSize_(torrentSize) {
    if (pieceLength <= 0)
        throw Platform::ArgumentOutOfRangeException("pieceLength");
    if (torrentSize <= 0)
        throw Platform::ArgumentOutOfRangeException("torrentSize");
    // Rounds up so that a short last piece counts: 40000 bytes in pieces of 16384 give (40000 +
    // 16383) / 16384 = 3.
    pieceCount_ = static_cast<int>((torrentSize + pieceLength - 1) / pieceLength);
    inProgress_ = Common::BitField(pieceCount_);
}

// Binary search, which relies on requests_ staying sorted by index. Returns end() when the piece
// is not in progress.
std::vector<std::shared_ptr<Piece>>::iterator StandardPicker::Find(int index) {
    auto it = std::lower_bound(requests_.begin(), requests_.end(), index, BinaryIndexComparer());
    return it != requests_.end() && (*it)->Index() == index ? it : requests_.end();
}

bool StandardPicker::Contains(int index) const {
    auto it = std::lower_bound(requests_.begin(), requests_.end(), index, BinaryIndexComparer());
    return it != requests_.end() && (*it)->Index() == index;
}

void StandardPicker::Add(std::shared_ptr<Piece> piece) {
    auto it = std::lower_bound(requests_.begin(), requests_.end(), piece->Index(), BinaryIndexComparer());
    if (it != requests_.end() && (*it)->Index() == piece->Index())
        return; // already in progress
    // Pieces handed over through Initialise have not been checked against this torrent's length,
    // so the index is tested before it sets a bit.
    if (piece->Index() >= 0 && piece->Index() < inProgress_.Length())
        inProgress_.Set(piece->Index(), true);
    Reopen(piece);
    // The iterator found above is still valid because Reopen changes only open_. The piece is
    // moved last, since the lines before it still read it.
    requests_.insert(it, std::move(piece));
}

// Clears the bit before the erase, which invalidates the iterator. open_ is left alone: a fully
// received piece there has no block that FirstOpenBlock would return.
void StandardPicker::Remove(std::vector<std::shared_ptr<Piece>>::iterator at) {
    if ((*at)->Index() >= 0 && (*at)->Index() < inProgress_.Length())
        inProgress_.Set((*at)->Index(), false);
    requests_.erase(at);
}

// Needed after a cancel as well as for new pieces, because ContinueExistingRequest drops a piece
// from open_ once its blocks are all requested.
void StandardPicker::Reopen(const std::shared_ptr<Piece>& piece) {
    auto it = std::lower_bound(open_.begin(), open_.end(), piece->Index(), BinaryIndexComparer());
    if (it == open_.end() || (*it)->Index() != piece->Index())
        open_.insert(it, piece);
    else
        *it = piece; // an earlier piece of that index, long gone from requests_
}

void StandardPicker::Reset() {
    requests_.clear();
    open_.clear();
    inProgress_.SetAll(false);
}

// Counts blocks, not bytes, and only in unfinished pieces, since a completed piece has left
// requests_.
int StandardPicker::TotalReceived() const {
    int total = 0;
    for (const auto& piece : requests_)
        total += piece->TotalReceived();
    return total;
}

// The pieces taken over are the same shared objects, so their blocks keep their requested and
// received marks and the download goes on from there. Null entries are skipped, and of two pieces
// with one index the first is kept.
void StandardPicker::Initialise(std::shared_ptr<Common::BitField>, FileList,
                                std::vector<std::shared_ptr<Piece>> requests) {
    Reset();
    for (auto& piece : requests)
        if (piece)
            Add(std::move(piece));
}

bool StandardPicker::IsInteresting(const Common::BitField& bitfield) {
    return !bitfield.AllFalse();
}

// Frees the blocks that are requested, not yet received and accepted by the predicate, then drops
// pieces left without a requested block.
void StandardPicker::CancelWhere(const BlockPredicate& predicate) {
    bool cancelled = false;
    for (const auto& piece : requests_) {
        bool reopened = false;
        for (auto& block : piece->Blocks()) {
            if (block.Received() || !block.Requested() || !predicate(block))
                continue;
            block.SetRequested(false);
            // The requester is read before the next statement clears it. It is null when the peer
            // is gone, and then there is no count to lower.
            if (auto requester = block.RequestedOff())
                --requester->AmRequestingPiecesCount;
            block.SetRequestedOff(nullptr);
            reopened = true;
        }
        if (reopened)
            Reopen(piece);
        cancelled = cancelled || reopened;
    }
    if (!cancelled)
        return;
    const auto unrequested = [](const std::shared_ptr<Piece>& piece) { return piece->NoBlocksRequested(); };
    // A dropped piece also loses its bit in inProgress_, so FindRequestableRun can start it
    // afresh.
    for (auto it = requests_.begin(); it != requests_.end();) {
        if (unrequested(*it)) {
            if ((*it)->Index() >= 0 && (*it)->Index() < inProgress_.Length())
                inProgress_.Set((*it)->Index(), false);
            it = requests_.erase(it);
        } else {
            ++it;
        }
    }
    // open_ must lose the same pieces. Otherwise it would hand out blocks of a piece that
    // requests_ no longer holds, and ValidatePiece would refuse them on arrival.
    std::erase_if(open_, unrequested);
}

void StandardPicker::CancelRequest(const std::shared_ptr<PeerId>& peer, int pieceIndex, int startOffset,
                                   int length) {
    auto it = Find(pieceIndex);
    if (it == requests_.end())
        return;
    // The peer's numbers only ever select a block; they index nothing.
    const Block* target = (*it)->FindBlock(startOffset, length);
    if (!target || target->RequestedOff() != peer)
        return;
    // Matches by address, so exactly one block can be freed. The pointer stays good while the
    // predicate runs, because CancelWhere erases pieces only after its pass over the blocks.
    CancelWhere([target](const Block& block) { return &block == target; });
}

void StandardPicker::CancelRequests(const std::shared_ptr<PeerId>& peer) {
    // A null peer would otherwise match the blocks whose requester is gone.
    if (!peer)
        return;
    CancelWhere([&peer](const Block& block) { return block.RequestedOff() == peer; });
}

void StandardPicker::CancelTimedOutRequests() {
    // The time is taken once, so all blocks are judged against the same moment. What counts is the
    // peer's last message, not the age of the request.
    const auto now = PeerId::Clock::now();
    CancelWhere([now](const Block& block) {
        auto requester = block.RequestedOff();
        // A requester that is gone can never answer: its block is free again.
        return !requester || now - requester->LastMessageReceived > RequestTimeout;
    });
}

std::shared_ptr<Messages::RequestMessage>
StandardPicker::ContinueExistingRequest(const std::shared_ptr<PeerId>& peer) {
    if (!peer)
        throw Platform::ArgumentNullException("peer");
    // Clears fully requested pieces out of open_ as it walks, which keeps later walks short.
    for (auto it = open_.begin(); it != open_.end();) {
        const auto& piece = *it;
        if (piece->AllBlocksRequested()) {
            it = open_.erase(it);
            continue;
        }
        // A piece belongs to the peer that its first block was requested from. Once that block is
        // cancelled, the peer no longer finds the piece here, and only ContinueAnyExisting can
        // carry it on.
        if (!piece->Blocks().empty() && piece->Blocks().front().RequestedOff() == peer)
            if (Block* block = FirstOpenBlock(*piece))
                return block->CreateRequest(peer);
        ++it;
    }
    return nullptr;
}

// Lets a peer help with a piece that another peer started. A peer with failed hashes neither joins
// such a piece nor has others join its own, so its blocks are not mixed with theirs. The peer's
// own field decides here, not the candidates.
std::shared_ptr<Messages::RequestMessage>
StandardPicker::ContinueAnyExisting(const std::shared_ptr<PeerId>& peer) {
    if (HasRepeatedHashFails(peer))
        return nullptr;
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        const auto& piece = *it;
        if (piece->AllBlocksRequested() || piece->AllBlocksReceived() || !Has(peer, piece->Index()))
            continue;
        // Reading the first block needs no check for an empty list: Piece::Create makes at least
        // one block.
        if (HasRepeatedHashFails(piece->Blocks().front().RequestedOff()))
            continue;
        if (Block* block = FirstOpenBlock(*piece))
            return block->CreateRequest(peer);
    }
    return nullptr;
}

// Starts the first usable piece of a list kept on the peer and takes its index off that list.
// Indices passed over stay there for a later pick. Both sides must support the fast extension.
std::shared_ptr<Messages::RequestMessage> StandardPicker::GetFromList(const std::shared_ptr<PeerId>& peer,
                                                                      const Common::BitField& candidates,
                                                                      std::vector<int>& pieces) {
    if (!peer->SupportsFastPeer() || !ClientIdentity::SupportsFastPeer)
        return nullptr;
    for (auto it = pieces.begin(); it != pieces.end(); ++it) {
        const int index = *it;
        // The list comes from the peer: an index outside the torrent is skipped.
        if (index < 0 || index >= candidates.Length() || index >= pieceCount_ || !candidates.Get(index) ||
            Contains(index))
            continue;
        // The erase invalidates the iterator; the function returns in this same pass, and index
        // was copied beforehand.
        pieces.erase(it);
        auto piece = Piece::Create(index, pieceLength_, torrentSize_);
        Add(piece);
        return piece->Blocks().front().CreateRequest(peer);
    }
    return nullptr;
}

// Returns the start of the first run of at least wanted free pieces. Failing that, it returns the
// longest run and lowers wanted to its length, or -1 when nothing is free. With pieces 2 to 3 and
// 6 to 9 free, wanted 3 gives 6; wanted 5 also gives 6 and sets wanted to 4.
int StandardPicker::FindRequestableRun(const Common::BitField& candidates, int startIndex, int endIndex,
                                       int& wanted) const {
    // Keeps the run inside both the candidates and the torrent, because Piece::Create throws for
    // an index past the end.
    const int length = std::min(candidates.Length(), pieceCount_);
    const int start = std::max(startIndex, 0);
    const int end = std::min(endIndex, length - 1);
    // A piece in progress ends a run: it is continued, not started again.
    if (free_.Length() != candidates.Length())
        free_ = Common::BitField(candidates.Length());
    free_.CopyFrom(candidates);
    // Both branches remove the pieces in progress. The loop serves candidates whose length differs
    // from this torrent's piece count.
    if (inProgress_.Length() == free_.Length())
        free_.NAnd(inProgress_);
    else
        for (const auto& piece : requests_)
            if (piece->Index() >= 0 && piece->Index() < free_.Length())
                free_.Set(piece->Index(), false);
    int longestStart = -1;
    int longestLength = 0;
    int position = start;
    while (position <= end) {
        const int runStart = free_.FirstTrue(position, end);
        if (runStart < 0)
            break;
        // A run may reach past the end of the range: the range bounds only where it starts.
        int runEnd = free_.FirstFalse(runStart, length - 1);
        if (runEnd < 0)
            runEnd = length;

        const int runLength = runEnd - runStart;
        if (runLength >= wanted)
            return runStart;
        // The strict comparison keeps the earliest of equally long runs.
        if (runLength > longestLength) {
            longestLength = runLength;
            longestStart = runStart;
        }
        position = std::max(runStart + 1, runEnd);
    }
    if (longestStart >= 0)
        wanted = longestLength;
    return longestStart;
}

std::shared_ptr<Messages::MessageBundle>
StandardPicker::GetStandardRequest(const std::shared_ptr<PeerId>& peer, const Common::BitField& candidates,
                                   int startIndex, int endIndex, int count) {
    // Turns the block count into whole pieces, rounded up and in 64 bits. For 40 blocks and pieces
    // of 262144 bytes, 655360 bytes make 3 pieces.
    const std::int64_t bytes = static_cast<std::int64_t>(std::max(count, 1)) * Piece::BlockSize;
    int wanted =
        static_cast<int>(std::min<std::int64_t>((bytes + pieceLength_ - 1) / pieceLength_, pieceCount_));
    const int runStart = FindRequestableRun(candidates, startIndex, endIndex, wanted);
    if (runStart < 0)
        return nullptr;

    auto bundle = std::make_shared<Messages::MessageBundle>();
    // Pieces are started only while requests are still wanted, so none sits in
    // the list without a single block asked for.
    for (int i = 0; i < wanted && static_cast<int>(bundle->Messages.size()) < count; ++i) {
        // With 40 blocks wanted and 16 blocks to a piece, the first two pieces are requested whole
        // and the third gets 8. ContinueExistingRequest hands out its other 8 later.
        auto piece = Piece::Create(runStart + i, pieceLength_, torrentSize_);
        Add(piece);
        for (auto& block : piece->Blocks()) {
            if (static_cast<int>(bundle->Messages.size()) >= count)
                break;
            bundle->Messages.push_back(block.CreateRequest(peer));
        }
    }
    return bundle;
}

std::shared_ptr<Messages::MessageBundle> StandardPicker::PickPiece(const std::shared_ptr<PeerId>& peer,
                                                                   const Common::BitField& candidates,
                                                                   PeerList, int count, int startIndex,
                                                                   int endIndex) {
    if (!peer)
        throw Platform::ArgumentNullException("peer");
    if (startIndex > endIndex)
        return nullptr;

    // Pieces this peer began come first, ahead of the choke test, and yield one block per call
    // whatever the count.
    if (auto request = ContinueExistingRequest(peer))
        return Bundle(std::move(request));
    // While the peer chokes us, a new piece can come only from its allowed fast list.
    if (peer->IsChoking())
        return Bundle(GetFromList(peer, candidates, peer->IsAllowedFastPieces));
    // A single-block pick joins a piece already under way before it opens another, which keeps
    // unfinished pieces few. Larger counts do so only as the last resort below.
    if (count == 1)
        if (auto request = ContinueAnyExisting(peer))
            return Bundle(std::move(request));
    if (auto request = GetFromList(peer, candidates, peer->SuggestedPieces))
        return Bundle(std::move(request));
    if (auto bundle = GetStandardRequest(peer, candidates, startIndex, endIndex, count))
        return bundle;
    return Bundle(ContinueAnyExisting(peer));
}

std::shared_ptr<Piece> StandardPicker::ValidatePiece(const std::shared_ptr<PeerId>& peer, int pieceIndex,
                                                     int startOffset, int length) {
    if (!peer)
        throw Platform::ArgumentNullException("peer");
    const char* reason = nullptr;
    std::shared_ptr<Piece> piece;
    auto it = Find(pieceIndex);
    if (it == requests_.end()) {
        reason = "No piece";
    } else {
        // This copy keeps the piece alive for the return after Remove has erased it from
        // requests_.
        piece = *it;
        Block* block = piece->FindBlock(startOffset, length);
        if (!block || block->RequestedOff() != peer)
            reason = "no block";
        else if (block->Received())
            reason = "received";
        else if (!block->Requested())
            reason = "not requested";
        else {
            // The request is answered, so the peer's count of outstanding requests drops, as it
            // does for a cancelled one.
            --peer->AmRequestingPiecesCount;
            block->SetReceived(true);
            // Removal also clears the piece's bit in inProgress_, so from here on this picker
            // would start it again. The IgnoringPicker for pieces awaiting their hash has to hold
            // it back.
            if (piece->AllBlocksReceived())
                Remove(it);
            return piece;
        }
    }
    // Reached only when the block is refused; reason is set on each path that leads here.
    Logger::Log(nullptr, "Validating: {0} - {1}: ", pieceIndex, startOffset);
    Logger::Log(nullptr, std::string_view(reason));
    return nullptr;
}

} // namespace Kelvane::Client
