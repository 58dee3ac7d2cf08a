/*
 * Turns one pick into up to four picks down the chain, each over its own range, and stops at the
 * first that yields a bundle. Initialise may move the window start according to the file list, and
 * PickPiece reads that start on every call along with the window size and ratio. The peer's
 * measured download speed decides whether the two nearest windows are tried at all.
 */
#include "engine/client/picking/StreamingWindowPicker.hpp"

#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/picking/PriorityPicker.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/common/TorrentFile.hpp"
#include "platform/Exceptions.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace Kelvane::Client {

StreamingWindowPicker::StreamingWindowPicker(std::shared_ptr<PiecePicker> basePicker, int windowSize,
                                             int startIndex)
    : PiecePicker(std::make_shared<PriorityPicker>(std::move(basePicker))), windowSize_(windowSize),
      windowStart_(std::max(0, startIndex)) {}

void StreamingWindowPicker::Initialise(std::shared_ptr<Common::BitField> ownBitfield, FileList files,
                                       std::vector<std::shared_ptr<Piece>> requests) {
    PiecePicker::Initialise(std::move(ownBitfield), files, std::move(requests));
    // The first wanted file ends the loop, so unwanted files after it don't move the window. If
    // the very first file is wanted, the constructor's start stays.
    for (const auto& file : files) {
        if (file->Priority() != Common::Priority::DoNotDownload)
            break;
        windowStart_ = file->EndPieceIndex();
    }
}

std::shared_ptr<Messages::MessageBundle> StreamingWindowPicker::PickPiece(const std::shared_ptr<PeerId>& peer,
                                                                          const Common::BitField& candidates,
                                                                          PeerList otherPeers, int count,
                                                                          int startIndex, int endIndex) {
    // 64-bit: a large window times the ratio must not wrap.
    const std::int64_t s = windowStart_;
    const std::int64_t w = windowSize_;
    const std::int64_t r = ratio_;
    const auto within = [&](std::int64_t index) { return index >= startIndex && index <= endIndex; };
    // The casts to int lose nothing: callers check first with within, and last is cut to endIndex.
    const auto ask = [&](std::int64_t first, std::int64_t last) {
        return PiecePicker::PickPiece(peer, candidates, otherPeers, count, static_cast<int>(first),
                                      static_cast<int>(std::min<std::int64_t>(endIndex, last)));
    };

    // A null peer or monitor counts as slow, and so does a speed of exactly 204800.
    const bool fast = peer && peer->Monitor && peer->Monitor->DownloadSpeed() > FastPeerSpeed;
    if (fast) {
        if (within(s))
            if (auto bundle = ask(s, s + w - 1))
                return bundle;
        if (within(s + w + 1))
            if (auto bundle = ask(s + w + 1, s + w + r * w))
                return bundle;
    }
    // With s 10, w 5 and r 4 this asks for pieces 36 to 55.
    if (within(s + w + r * w + 1))
        if (auto bundle = ask(s + w + r * w + 1, s + w + 2 * r * w))
            return bundle;
    // Without this pick, a peer with nothing to offer inside the windows would get no request.
    return PiecePicker::PickPiece(peer, candidates, otherPeers, count, startIndex, endIndex);
}

} // namespace Kelvane::Client
