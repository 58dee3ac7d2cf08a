/*
 * Sorts the torrent's pieces into one field per file priority and offers those fields to the
 * wrapped picker, highest priority first. Initialise stores each file's selector and forces a
 * build. IsInteresting and PickPiece both start with Refresh, so a priority changed between two
 * calls takes effect at the next one. Both then narrow the field they were given in the shared
 * scratch field temp_, which the next group or call overwrites.
 */
#include "engine/client/picking/PriorityPicker.hpp"

#include "engine/client/messages/MessageBundle.hpp"
#include "engine/common/TorrentFile.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace Kelvane::Client {

PriorityPicker::PriorityPicker(std::shared_ptr<PiecePicker> picker) : PiecePicker(std::move(picker)) {}

void PriorityPicker::Initialise(std::shared_ptr<Common::BitField> ownBitfield, FileList files,
                                std::vector<std::shared_ptr<Piece>> requests) {
    // The length is read before the field is moved into the base call, which leaves ownBitfield
    // null. A null field gives a piece count of 0.
    pieceCount_ = ownBitfield ? ownBitfield->Length() : 0;
    PiecePicker::Initialise(std::move(ownBitfield), files, std::move(requests));

    files_.clear();
    files_.reserve(files.size());
    // Selector is a raw pointer into the file. The shared File kept beside it holds that file
    // alive for as long as the entry exists.
    for (const auto& file : files)
        files_.push_back(Files{file, &file->GetSelector(pieceCount_)});
    temp_ = Common::BitField(pieceCount_);
    // Forces a rebuild even when the new files have the same priorities as the old ones, since the
    // selectors and the piece count may differ.
    built_ = false;
    Refresh();
}

void PriorityPicker::Refresh() {
    // Priorities are set by the app at any time; the groups follow at the next use.
    bool changed = !built_ || priorities_.size() != files_.size();
    // A size mismatch has already set changed, so this loop does not run then and priorities_[i]
    // stays in range.
    for (std::size_t i = 0; !changed && i < files_.size(); ++i)
        changed = files_[i].File->Priority() != priorities_[i];
    if (!changed)
        return;

    priorities_.clear();
    for (const auto& entry : files_)
        priorities_.push_back(entry.File->Priority());

    // One entry per priority in use, sorted highest first. With B above A, files at A, B,
    // DoNotDownload, A give the groups B, A.
    std::vector<Common::Priority> distinct;
    for (auto priority : priorities_)
        if (priority != Common::Priority::DoNotDownload &&
            std::find(distinct.begin(), distinct.end(), priority) == distinct.end())
            distinct.push_back(priority);
    std::sort(distinct.begin(), distinct.end(), std::greater<>());

    groups_.clear();
    wanted_ = Common::BitField(pieceCount_);
    for (auto priority : distinct) {
        Group group{priority, Common::BitField(pieceCount_)};
        // A piece whose bit is set in the selectors of files at two priorities lands in both
        // groups, so it is offered with the higher one.
        for (std::size_t i = 0; i < files_.size(); ++i)
            if (priorities_[i] == priority)
                group.Pieces.Or(*files_[i].Selector);
        wanted_.Or(group.Pieces);
        groups_.push_back(std::move(group));
    }
    built_ = true;
}

bool PriorityPicker::IsInteresting(const Common::BitField& bitfield) {
    Refresh();
    if (groups_.empty())
        return false;
    // A field that holds only unwanted pieces is refused here, without asking the picker below.
    temp_.CopyFrom(wanted_).And(bitfield);
    return !temp_.AllFalse() && PiecePicker::IsInteresting(temp_);
}

std::shared_ptr<Messages::MessageBundle> PriorityPicker::PickPiece(const std::shared_ptr<PeerId>& peer,
                                                                   const Common::BitField& candidates,
                                                                   PeerList otherPeers, int count,
                                                                   int startIndex, int endIndex) {
    if (candidates.AllFalse())
        return nullptr;
    Refresh();
    if (groups_.empty())
        return nullptr; // every file is at DoNotDownload
    // One priority for every file: nothing to narrow.
    if (groups_.size() == 1 && wanted_.AllTrue() &&
        std::none_of(priorities_.begin(), priorities_.end(),
                     [](auto p) { return p == Common::Priority::DoNotDownload; }))
        return PiecePicker::PickPiece(peer, candidates, otherPeers, count, startIndex, endIndex);

    for (const auto& group : groups_) {
        // Works on a copy because And changes its target, and the group's own field must last
        // until the next rebuild.
        temp_.CopyFrom(group.Pieces).And(candidates);
        if (temp_.AllFalse())
            continue;
        if (auto bundle = PiecePicker::PickPiece(peer, temp_, otherPeers, count, startIndex, endIndex))
            return bundle;
    }
    return nullptr;
}

} // namespace Kelvane::Client
