/*
 * Removes a set of pieces from the candidates before the next picker sees them. Both calls go
 * through Filter, which leaves its result in temp_ and reads the ignored set afresh each time.
 */
#include "engine/client/picking/IgnoringPicker.hpp"

#include "engine/client/messages/MessageBundle.hpp"

#include <utility>

namespace Kelvane::Client {

IgnoringPicker::IgnoringPicker(std::shared_ptr<Common::BitField> bitfield,
                               std::shared_ptr<PiecePicker> picker)
    : PiecePicker(std::move(picker)), ignored_(std::move(bitfield)) {
    if (!ignored_)
        throw Platform::ArgumentNullException("bitfield");
}

bool IgnoringPicker::Filter(const Common::BitField& candidates) {
    // Reallocated only when the length changes; otherwise the buffer is reused.
    if (temp_.Length() != candidates.Length())
        temp_ = Common::BitField(candidates.Length());
    // Candidates 1101 with 0100 ignored leave 1001.
    temp_.CopyFrom(candidates).NAnd(*ignored_);
    return !temp_.AllFalse();
}

bool IgnoringPicker::IsInteresting(const Common::BitField& bitfield) {
    // Filter must run first, since it fills temp_; when it leaves nothing, the next picker is not
    // asked.
    return Filter(bitfield) && PiecePicker::IsInteresting(temp_);
}

std::shared_ptr<Messages::MessageBundle> IgnoringPicker::PickPiece(const std::shared_ptr<PeerId>& peer,
                                                                   const Common::BitField& candidates,
                                                                   PeerList otherPeers, int count,
                                                                   int startIndex, int endIndex) {
    if (!Filter(candidates))
        return nullptr;
    return PiecePicker::PickPiece(peer, temp_, otherPeers, count, startIndex, endIndex);
}

} // namespace Kelvane::Client
