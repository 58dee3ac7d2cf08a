// The media player's picker: while a file plays, pieces just ahead of the
// playing position come first. It sits over a PriorityPicker over a torrent's
// base picker (TorrentManager::CreateBasePicker) and is installed with
// TorrentManager::ChangePicker.
//
// With s the window start, w the window size and r the ratio (4), a peer
// faster than 200 KiB/s is asked first for pieces s to s + w - 1, then
// s + w + 1 to s + w + r*w; every peer then for s + w + r*w + 1 to
// s + w + 2*r*w; and last the whole range it was given. Each window is cut
// to the given range and skipped when its first piece lies outside it.
#pragma once

#include "engine/client/picking/PiecePicker.hpp"

#include <memory>

namespace Kelvane::Client {

class StreamingWindowPicker : public PiecePicker {
public:
    // A peer downloading faster than this (data and protocol, bytes per second) gets the nearest windows.
    static constexpr int FastPeerSpeed = 204800;

    // Wraps basePicker in a PriorityPicker. A negative start is 0.
    StreamingWindowPicker(std::shared_ptr<PiecePicker> basePicker, int windowSize, int startIndex);

    int Ratio() const { return ratio_; }
    int WindowSize() const { return windowSize_; }
    int WindowStart() const { return windowStart_; }

    // After the chain below: the window moves past the files at DoNotDownload
    // at the front of the torrent (to the last piece of the last of them).
    void Initialise(std::shared_ptr<Common::BitField> ownBitfield, FileList files,
                    std::vector<std::shared_ptr<Piece>> requests) override;
    std::shared_ptr<Messages::MessageBundle> PickPiece(const std::shared_ptr<PeerId>& peer,
                                                       const Common::BitField& candidates,
                                                       PeerList otherPeers, int count, int startIndex,
                                                       int endIndex) override;

private:
    int ratio_ = 4;
    int windowSize_;
    int windowStart_;
};

} // namespace Kelvane::Client
