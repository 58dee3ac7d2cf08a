/*
 * Splits a single-block pick at a random piece and asks the wrapped picker for the upper part
 * first, then the lower part. Larger counts pass straight through.
 */
#include "engine/client/picking/RandomisedPicker.hpp"

#include "engine/client/messages/MessageBundle.hpp"
#include "engine/common/BitField.hpp"

#include <chrono>
#include <utility>

namespace Kelvane::Client {

RandomisedPicker::RandomisedPicker(std::shared_ptr<PiecePicker> picker)
    : RandomisedPicker(std::move(picker), static_cast<std::uint32_t>(
                                              std::chrono::steady_clock::now().time_since_epoch().count())) {}

// The same seed and the same sequence of calls give the same midpoints.
RandomisedPicker::RandomisedPicker(std::shared_ptr<PiecePicker> picker, std::uint32_t seed)
    : PiecePicker(std::move(picker)), random_(seed) {}

std::shared_ptr<Messages::MessageBundle> RandomisedPicker::PickPiece(const std::shared_ptr<PeerId>& peer,
                                                                     const Common::BitField& candidates,
                                                                     PeerList otherPeers, int count,
                                                                     int startIndex, int endIndex) {
    if (candidates.AllFalse())
        return nullptr;
    if (count >= 2)
        return PiecePicker::PickPiece(peer, candidates, otherPeers, count, startIndex, endIndex);
    if (startIndex > endIndex)
        return nullptr;

    int midpoint = startIndex;
    // The distribution needs its lower bound no higher than its upper one, so a one-piece range
    // skips the draw. For 0 to 9 the draw gives 0 to 8; a 4 asks for 4 to 9, then 0 to 4.
    if (startIndex < endIndex)
        midpoint = std::uniform_int_distribution<int>(startIndex, endIndex - 1)(random_);
    if (auto bundle = PiecePicker::PickPiece(peer, candidates, otherPeers, count, midpoint, endIndex))
        return bundle;
    return PiecePicker::PickPiece(peer, candidates, otherPeers, count, startIndex, midpoint);
}

} // namespace Kelvane::Client
