/*
 * Builds a ladder of candidate fields by taking away, peer after peer, the pieces that other peers
 * have, and offers the rungs to the wrapped picker from the smallest down to the full candidates.
 * PickPiece has GenerateRarestFirst fill rarest_, then pops it until a rung yields a request. Used
 * fields move to spares_, from which TakeSpare feeds the next ladder.
 */
#include "engine/client/picking/RarestFirstPicker.hpp"

#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace Kelvane::Client {

using Framework::Log::VidavOvudaDirovo;

RarestFirstPicker::RarestFirstPicker(std::shared_ptr<PiecePicker> picker) : PiecePicker(std::move(picker)) {}

void RarestFirstPicker::Initialise(std::shared_ptr<Common::BitField> ownBitfield, FileList files,
                                   std::vector<std::shared_ptr<Piece>> requests) {
    length_ = ownBitfield ? ownBitfield->Length() : 0;
    PiecePicker::Initialise(std::move(ownBitfield), files, std::move(requests));
}

// The returned field may still hold bits of an earlier pick, so the caller must overwrite it; both
// uses do so with CopyFrom.
Common::BitField RarestFirstPicker::TakeSpare(int length) {
    while (!spares_.empty()) {
        Common::BitField spare = std::move(spares_.back());
        spares_.pop_back();
        if (spare.Length() == length)
            return spare;
        // A field of an earlier piece count is of no further use.
    }
    return Common::BitField(length);
}

std::shared_ptr<Messages::MessageBundle> RarestFirstPicker::PickPiece(const std::shared_ptr<PeerId>& peer,
                                                                      const Common::BitField& candidates,
                                                                      PeerList otherPeers, int count,
                                                                      int startIndex, int endIndex) {
    if (candidates.AllFalse())
        return nullptr;
    if (count > 1)
        return PiecePicker::PickPiece(peer, candidates, otherPeers, count, startIndex, endIndex);

    GenerateRarestFirst(peer, candidates, otherPeers);
    // With candidates 1 to 4, one peer having 1 and 2 and the next having 3, the rungs are
    // {1,2,3,4}, {3,4} and {4}. Piece 4 is offered first, then 3 and 4, then all four.
    while (!rarest_.empty()) {
        Common::BitField current = std::move(rarest_.back());
        rarest_.pop_back();
        auto bundle = PiecePicker::PickPiece(peer, current, otherPeers, count, startIndex, endIndex);
        spares_.push_back(std::move(current));
        if (bundle)
            return bundle; // the rest of the ladder is recycled by the next pick
    }
    return nullptr;
}

void RarestFirstPicker::GenerateRarestFirst(const std::shared_ptr<PeerId>& peer,
                                            const Common::BitField& candidates, PeerList otherPeers) {
    try {
        // Rungs left by a pick that succeeded early go back to the spares first, so the ladder
        // holds only fields made from the present candidates.
        while (!rarest_.empty()) {
            spares_.push_back(std::move(rarest_.back()));
            rarest_.pop_back();
        }
        const int length = candidates.Length();
        Common::BitField first = TakeSpare(length);
        first.CopyFrom(candidates);
        rarest_.push_back(std::move(first));

        for (const auto& other : otherPeers) {
            // The peer we pick for has every candidate: taking it away would
            // end the ladder before the peers after it were looked at.
            if (!other || other == peer)
                continue;
            const auto& pieces = other->BitField();
            if (!pieces) {
                VidavOvudaDirovo::Log.Critical("GenerateRarestFirst otherPeers[i].BitField is null:" +
                                               other->ToString());
                continue;
            }
            // The reference is good only until the push_back at the end of this pass, which may
            // move the fields in memory.
            const Common::BitField& current = rarest_.back();
            if (pieces->Length() != current.Length()) {
                VidavOvudaDirovo::Log.Critical(
                    fmt::format("otherPeers[i].BitField.Length != current.Length:{} {}", pieces->Length(),
                                current.Length()));
                continue;
            }
            // Such a peer would empty the rung and end the ladder, though it says nothing about
            // which pieces are rarer.
            if (pieces->AllTrue())
                continue;
            Common::BitField next = TakeSpare(length);
            next.CopyFrom(current).NAnd(*pieces);
            // An empty rung offers nothing, so it goes straight back to the spares and the
            // remaining peers are not looked at.
            if (next.AllFalse()) {
                spares_.push_back(std::move(next));
                break;
            }
            rarest_.push_back(std::move(next));
        }
    } catch (const std::exception& e) {
        // The rungs pushed before the exception stay, and PickPiece still works through them.
        VidavOvudaDirovo::Log.Critical(std::string("GenerateRarestFirst exception ") + e.what());
    }
}

} // namespace Kelvane::Client
