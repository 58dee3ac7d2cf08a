// Starts new pieces at a random place of the range for a single-block pick, so
// that peers which start together do not all fetch the same pieces first: the
// picker below is asked from a random midpoint to the end, then, when that
// gives nothing, from the start to the midpoint.
#pragma once

#include "engine/client/picking/PiecePicker.hpp"

#include <cstdint>
#include <memory>
#include <random>

namespace Kelvane::Client {

class RandomisedPicker : public PiecePicker {
public:
    // Seeded from the clock.
    explicit RandomisedPicker(std::shared_ptr<PiecePicker> picker);
    RandomisedPicker(std::shared_ptr<PiecePicker> picker, std::uint32_t seed);

    // A count of 2 or more goes down unchanged. The midpoint m is drawn with
    // startIndex <= m < endIndex; a range of one piece (start = end) has m =
    // start, and an empty one (start after end) picks nothing.
    std::shared_ptr<Messages::MessageBundle> PickPiece(const std::shared_ptr<PeerId>& peer,
                                                       const Common::BitField& candidates,
                                                       PeerList otherPeers, int count, int startIndex,
                                                       int endIndex) override;

private:
    std::mt19937 random_;
};

} // namespace Kelvane::Client
