// A torrent's front to its picker chain: it keeps each peer's request pipeline
// filled, decides our interest in a peer, and turns each received block into a
// disk write and, with the last block of a piece, a hash check. One per
// TorrentManager; engine loop only.
//
// A block's road: PieceDataReceived -> the picker validates it (offsets from
// the peer are checked there) -> BlockReceived -> DiskManager::QueueWrite with
// the block's buffer (given up to the disk) -> the write completion is posted
// back to the engine loop, marks the block written and, when the piece is
// complete, asks DiskManager::BeginGetHash -> the hash result on the engine
// loop sets the torrent's bit, raises PieceHashed and queues the Have messages.
// A block whose write failed still counts as written: the hash decides, and
// the disk manager has already put the torrent into its error state.
#pragma once

#include "engine/client/TorrentEventArgs.hpp"
#include "platform/Event.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace Kelvane::Common {
class BitField;
class TorrentFile;
} // namespace Kelvane::Common
namespace Kelvane::Client::Messages {
class PieceMessage;
}

namespace Kelvane::Client {

class Peer;
class PeerId;
class Piece;
class PiecePicker;
class TorrentManager;

class PieceManager : public std::enable_shared_from_this<PieceManager> {
public:
    using FileList = std::span<const std::shared_ptr<Common::TorrentFile>>;

    // A NullPicker and an empty UnhashedPieces until a chain is installed.
    explicit PieceManager(std::weak_ptr<TorrentManager> manager);
    ~PieceManager();
    PieceManager(const PieceManager&) = delete;
    PieceManager& operator=(const PieceManager&) = delete;

    // Raised on the event strand for every accepted block.
    Platform::Event<const BlockEventArgs&> BlockReceived;

    // The outermost picker of the installed chain.
    const std::shared_ptr<PiecePicker>& Picker() const { return picker_; }
    // Still the NullPicker of a manager built without metadata.
    bool IsPlaceholderPicker() const { return placeholder_; }
    // Pieces whose last block has arrived and whose hash result is pending.
    const std::shared_ptr<Common::BitField>& UnhashedPieces() const { return unhashedPieces_; }

    // Installs a chain: wraps it in an IgnoringPicker over ownBitfield and that
    // in one over UnhashedPieces (made as long as ownBitfield when it is not),
    // takes over the pieces in progress of the old chain and initialises the
    // new one with ownBitfield, the files and those pieces.
    void ChangePicker(std::shared_ptr<PiecePicker> picker, std::shared_ptr<Common::BitField> ownBitfield,
                      FileList files);
    // Clears UnhashedPieces and resets the chain (start and stop of the torrent).
    void Reset();

    // Tops up the requests to peer to its MaxPendingRequests (a web seed is asked
    // for about 2 MiB of whole pieces at once).
    void AddPieceRequests(const std::shared_ptr<PeerId>& id);
    // False when the torrent is complete; true for a seeder; else the chain's test
    // of the peer's pieces. Updates the peer's seeder flag.
    bool IsInteresting(const std::shared_ptr<PeerId>& id);
    // A block arrived from peer: validated, written, and hashed with the last
    // block of its piece. A block the picker refuses is dropped. The message's
    // data buffer is taken (moved to the disk write).
    void PieceDataReceived(const std::shared_ptr<PeerId>& id,
                           const std::shared_ptr<Messages::PieceMessage>& message);

    // A peer that contributed to this many failed pieces is disconnected.
    static constexpr int MaxHashFails = 5;

private:
    // Write completion, back on the engine loop.
    void OnBlockWritten(const std::shared_ptr<Piece>& piece, int blockIndex);
    // Hash result, on the engine loop; a null hash is a failed piece.
    void OnPieceHashed(const std::shared_ptr<Piece>& piece,
                       const std::optional<std::array<std::uint8_t, 20>>& hash);
    // The rest of a hash result, as its own engine-loop work item: the event,
    // the contributing peers' hash-fail counts, the Have announcement.
    void PieceHashChecked(const std::shared_ptr<Piece>& piece, bool passed);

    // The peer's pieces less those whose last hash failed with its data while
    // another connected peer (one that sent none of it) has them too; null
    // when nothing is held back.
    std::unique_ptr<Common::BitField> HeldBackFrom(const PeerId& id, const Common::BitField& pieces) const;

    std::weak_ptr<TorrentManager> manager_;
    // Pieces whose last hash check failed, with the peers that sent their blocks.
    std::map<int, std::vector<std::shared_ptr<Peer>>> failedBy_;
    std::shared_ptr<PiecePicker> picker_;
    bool placeholder_ = true;
    std::shared_ptr<Common::BitField> unhashedPieces_;
};

} // namespace Kelvane::Client
