/*
 * Passes picker calls to one of two pickers, chosen by inEndgame_, and decides when to change from
 * the first to the second. Initialise loads the standard picker and tries the switch at once;
 * PickPiece tries it again whenever the standard picker returns nothing. TryEnableEndgame
 * estimates the blocks left from the wanted pieces, our own bitfield and the blocks already
 * received, then hands the active pieces over. It refuses to switch until Initialise has supplied
 * a bitfield.
 */
#include "engine/client/picking/EndGameSwitcher.hpp"

#include "engine/client/TorrentManager.hpp"
#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/messages/RequestMessage.hpp"
#include "engine/common/TorrentFile.hpp"
#include "platform/Exceptions.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace Kelvane::Client {

// The base gets no inner picker, because ActivePicker chooses the target of each call. A piece
// length of 8192 gives 8192 / 16384 = 0 blocks per piece; raising it to 1 keeps the estimate of
// blocks left from being zero whatever is missing.
EndGameSwitcher::EndGameSwitcher(std::shared_ptr<StandardPicker> standard,
                                 std::shared_ptr<EndGamePicker> endgame, int blocksPerPiece,
                                 std::weak_ptr<TorrentManager> manager)
    : PiecePicker(nullptr), blocksPerPiece_(std::max(blocksPerPiece, 1)), endGame_(std::move(endgame)),
      standard_(std::move(standard)), manager_(std::move(manager)) {
    if (!standard_)
        throw Platform::ArgumentNullException("standard");
    if (!endGame_)
        throw Platform::ArgumentNullException("endgame");
}

PiecePicker& EndGameSwitcher::ActivePicker() const {
    if (inEndgame_)
        return *endGame_;
    return *standard_;
}

void EndGameSwitcher::SetManagerFlag(bool value) const {
    if (auto manager = manager_.lock())
        manager->SetIsInEndGame(value);
}

void EndGameSwitcher::CancelRequest(const std::shared_ptr<PeerId>& peer, int pieceIndex, int startOffset,
                                    int length) {
    ActivePicker().CancelRequest(peer, pieceIndex, startOffset, length);
}

void EndGameSwitcher::CancelRequests(const std::shared_ptr<PeerId>& peer) {
    ActivePicker().CancelRequests(peer);
}

void EndGameSwitcher::CancelTimedOutRequests() {
    ActivePicker().CancelTimedOutRequests();
}

std::shared_ptr<Messages::RequestMessage>
EndGameSwitcher::ContinueExistingRequest(const std::shared_ptr<PeerId>& peer) {
    return ActivePicker().ContinueExistingRequest(peer);
}

std::vector<std::shared_ptr<Piece>> EndGameSwitcher::ExportActiveRequests() {
    return ActivePicker().ExportActiveRequests();
}

bool EndGameSwitcher::IsInteresting(const Common::BitField& bitfield) {
    return ActivePicker().IsInteresting(bitfield);
}

std::shared_ptr<Piece> EndGameSwitcher::ValidatePiece(const std::shared_ptr<PeerId>& peer, int pieceIndex,
                                                      int startOffset, int length) {
    return ActivePicker().ValidatePiece(peer, pieceIndex, startOffset, length);
}

void EndGameSwitcher::Initialise(std::shared_ptr<Common::BitField> ownBitfield, FileList files,
                                 std::vector<std::shared_ptr<Piece>> requests) {
    bitfield_ = std::move(ownBitfield);
    files_.assign(files.begin(), files.end());
    const int length = bitfield_ ? bitfield_->Length() : 0;
    endgameSelector_ = Common::BitField(length);
    wanted_ = Common::BitField(length);
    // An empty list differs in size from a non-empty files_, which makes TryEnableEndgame below
    // rebuild wanted_ for the new files.
    priorities_.clear();
    inEndgame_ = false;
    // The standard picker takes the pieces first, so that the count of blocks
    // left sees what they already hold; end game then takes them from it.
    standard_->Initialise(bitfield_, files, std::move(requests));
    // The flag speaks for this chain now, also when the chain it replaces was in end game.
    SetManagerFlag(TryEnableEndgame());
}

std::shared_ptr<Messages::MessageBundle> EndGameSwitcher::PickPiece(const std::shared_ptr<PeerId>& peer,
                                                                    const Common::BitField& candidates,
                                                                    PeerList otherPeers, int count,
                                                                    int startIndex, int endIndex) {
    if (startIndex > endIndex)
        return nullptr;
    if (auto bundle = ActivePicker().PickPiece(peer, candidates, otherPeers, count, startIndex, endIndex))
        return bundle;
    // No bundle may concern this peer alone, for example one that is choking us, so the count of
    // blocks left decides the switch. After a switch the same call is answered by the end-game
    // picker, and the peer need not wait for another round.
    if (!inEndgame_ && TryEnableEndgame())
        return endGame_->PickPiece(peer, candidates, otherPeers, count, startIndex, endIndex);
    return nullptr;
}

void EndGameSwitcher::Reset() {
    // The bitfield and files are kept, so a later PickPiece can enter end game again.
    inEndgame_ = false;
    SetManagerFlag(false);
    standard_->Reset();
    endGame_->Reset();
}

// Gives true only at the moment of the switch; a call made during end game gives false. Initialise
// clears inEndgame_ first, so there the result equals the new state.
bool EndGameSwitcher::TryEnableEndgame() {
    if (inEndgame_)
        return false;
    if (!bitfield_)
        return false;

    // The wanted pieces change only with a file's priority; they are rebuilt then.
    bool changed = priorities_.size() != files_.size();
    for (std::size_t i = 0; !changed && i < files_.size(); ++i)
        changed = files_[i]->Priority() != priorities_[i];
    if (changed) {
        priorities_.clear();
        // Or only adds bits, so the pieces of a file now at DoNotDownload must be cleared first. A
        // piece shared by two files stays wanted while either of them is.
        wanted_.SetAll(false);
        for (const auto& file : files_) {
            priorities_.push_back(file->Priority());
            if (file->Priority() != Common::Priority::DoNotDownload)
                wanted_.Or(file->GetSelector(wanted_.Length()));
        }
    }
    // Wanted pieces minus those we have: wanted 1110 and own 0110 leave 1000.
    endgameSelector_.CopyFrom(wanted_).NAnd(*bitfield_);

    // Counts at least one piece, even when none is lacking: with 32 blocks per piece the figure is
    // then 32, not 0.
    const std::int64_t wanted = std::max<std::int64_t>(
        blocksPerPiece_, static_cast<std::int64_t>(blocksPerPiece_) * endgameSelector_.TrueCount());
    // No piece in progress holds more than blocksPerPiece_ + 1 blocks (a
    // length that is no multiple of a block): while that leaves enough, the
    // received blocks (a walk over every piece) need no count.
    if (wanted - static_cast<std::int64_t>(standard_->InProgress()) * (blocksPerPiece_ + 1) >=
        EndgameThreshold)
        return false;
    // With 16 blocks per piece and 3 pieces lacking, wanted is 48. Two pieces in progress could
    // hold 34, and 48 - 34 = 14 is below 20, so the real count is needed: 28 received leave 20 and
    // the standard picker stays, 30 leave 18 and end game begins.
    const std::int64_t blocksLeft = wanted - standard_->TotalReceived();
    if (blocksLeft >= EndgameThreshold)
        return false;

    inEndgame_ = true;
    // The same piece objects are handed over with their flags and requesters, so received blocks
    // are not asked for again and outstanding requests stay known.
    endGame_->Initialise(bitfield_, files_, standard_->ExportActiveRequests());
    SetManagerFlag(true);
    return true;
}

} // namespace Kelvane::Client
