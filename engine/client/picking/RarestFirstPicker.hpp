// Offers the picker below it the candidate pieces that the fewest of the other
// connected peers have, then progressively commoner ones, down to every
// candidate: rare pieces are fetched while their few holders are still here.
//
// The fields of the rarity ladder are recycled through a stack of spares, so a
// pick allocates nothing once the stacks have grown to the swarm's depth.
#pragma once

#include "engine/client/picking/PiecePicker.hpp"
#include "engine/common/BitField.hpp"

#include <memory>
#include <vector>

namespace Kelvane::Client {

class RarestFirstPicker : public PiecePicker {
public:
    explicit RarestFirstPicker(std::shared_ptr<PiecePicker> picker);

    void Initialise(std::shared_ptr<Common::BitField> ownBitfield, FileList files,
                    std::vector<std::shared_ptr<Piece>> requests) override;
    // A count above 1 (a web seed's whole pieces) goes down unchanged.
    std::shared_ptr<Messages::MessageBundle> PickPiece(const std::shared_ptr<PeerId>& peer,
                                                       const Common::BitField& candidates,
                                                       PeerList otherPeers, int count, int startIndex,
                                                       int endIndex) override;

private:
    // Fills rarest_: the candidates at the bottom, then each other peer (in
    // order) taken away while something is left. Logs and stops on any failure.
    void GenerateRarestFirst(const std::shared_ptr<PeerId>& peer, const Common::BitField& candidates,
                             PeerList otherPeers);
    Common::BitField TakeSpare(int length);

    std::vector<Common::BitField> rarest_; // a stack: the rarest on top
    std::vector<Common::BitField> spares_;
    int length_ = 0;
};

} // namespace Kelvane::Client
