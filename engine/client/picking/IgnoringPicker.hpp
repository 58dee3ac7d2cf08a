// Keeps a set of pieces out of everything below it: the pieces we already have
// and the pieces whose last block arrived and whose hash is pending (the piece
// manager puts one of each outside every chain it installs). The ignored field
// is the owner's live field, shared and never copied, so a piece stops being
// picked the moment its bit is set.
#pragma once

#include "engine/client/picking/PiecePicker.hpp"
#include "engine/common/BitField.hpp"

#include <memory>

namespace Kelvane::Client {

class IgnoringPicker : public PiecePicker {
public:
    // A null bitfield is an ArgumentNullException "bitfield".
    IgnoringPicker(std::shared_ptr<Common::BitField> bitfield, std::shared_ptr<PiecePicker> picker);

    const std::shared_ptr<Common::BitField>& Ignored() const { return ignored_; }

    // The candidates less the ignored pieces; nothing left is false (null).
    bool IsInteresting(const Common::BitField& bitfield) override;
    std::shared_ptr<Messages::MessageBundle> PickPiece(const std::shared_ptr<PeerId>& peer,
                                                       const Common::BitField& candidates,
                                                       PeerList otherPeers, int count, int startIndex,
                                                       int endIndex) override;

private:
    // Copies the candidates into temp_ less the ignored pieces; false when none is left.
    bool Filter(const Common::BitField& candidates);

    std::shared_ptr<Common::BitField> ignored_;
    Common::BitField temp_{0}; // scratch, resized only when the piece count changes
};

} // namespace Kelvane::Client
