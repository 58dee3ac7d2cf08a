// Hands the picker below it the pieces of the most wanted files first: pieces
// of files at a higher Priority are asked for before any of a lower one, a
// lower group only when the higher ones give nothing, and files at
// DoNotDownload are never asked for. Order among files of the same priority is
// the torrent's file order.
//
// The union of each priority group's pieces is kept and rebuilt only when a
// file's priority changed, so a pick costs a few word-wise ANDs however many
// files the torrent has.
#pragma once

#include "engine/client/picking/PiecePicker.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Priority.hpp"

#include <memory>
#include <vector>

namespace Kelvane::Client {

class PriorityPicker : public PiecePicker {
public:
    explicit PriorityPicker(std::shared_ptr<PiecePicker> picker);

    // One torrent file and the field of its pieces.
    struct Files {
        std::shared_ptr<Common::TorrentFile> File;
        const Common::BitField* Selector = nullptr; // kept by the file
    };

    void Initialise(std::shared_ptr<Common::BitField> ownBitfield, FileList files,
                    std::vector<std::shared_ptr<Piece>> requests) override;
    // Whether a piece of a file we want is in the field (and the picker below agrees).
    bool IsInteresting(const Common::BitField& bitfield) override;
    std::shared_ptr<Messages::MessageBundle> PickPiece(const std::shared_ptr<PeerId>& peer,
                                                       const Common::BitField& candidates,
                                                       PeerList otherPeers, int count, int startIndex,
                                                       int endIndex) override;

private:
    // The pieces of every file of one priority.
    struct Group {
        Common::Priority Priority;
        Common::BitField Pieces;
    };

    // Rebuilds groups_ (highest priority first, DoNotDownload left out) when a
    // priority changed since the last build.
    void Refresh();

    std::vector<Files> files_;
    std::vector<Common::Priority> priorities_; // of files_ when groups_ was built
    std::vector<Group> groups_;
    Common::BitField wanted_{0}; // the union of groups_
    Common::BitField temp_{0};
    int pieceCount_ = 0;
    bool built_ = false;
};

} // namespace Kelvane::Client
