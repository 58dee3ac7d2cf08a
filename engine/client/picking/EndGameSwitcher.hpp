// The bottom of a torrent's chain: a StandardPicker until fewer than 20 blocks
// of the wanted pieces are left, then an EndGamePicker, which asks several
// peers for the same last blocks. The switch happens when the chain is
// initialised or when the standard picker has nothing left to give, and is
// undone only by Reset; the torrent's IsInEndGame flag follows it.
#pragma once

#include "engine/client/picking/EndGamePicker.hpp"
#include "engine/client/picking/PiecePicker.hpp"
#include "engine/client/picking/StandardPicker.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Priority.hpp"

#include <memory>
#include <vector>

namespace Kelvane::Client {

class TorrentManager;

class EndGameSwitcher : public PiecePicker {
public:
    // End game begins below this many blocks left.
    static constexpr int EndgameThreshold = 20;

    // blocksPerPiece is the torrent's piece length / 16384 (at least 1 is
    // used). The manager may be null (nothing then records the switch). Null
    // pickers are an ArgumentNullException "standard" or "endgame".
    EndGameSwitcher(std::shared_ptr<StandardPicker> standard, std::shared_ptr<EndGamePicker> endgame,
                    int blocksPerPiece, std::weak_ptr<TorrentManager> manager);

    bool InEndgame() const { return inEndgame_; }

    void CancelRequest(const std::shared_ptr<PeerId>& peer, int pieceIndex, int startOffset,
                       int length) override;
    void CancelRequests(const std::shared_ptr<PeerId>& peer) override;
    void CancelTimedOutRequests() override;
    std::shared_ptr<Messages::RequestMessage>
    ContinueExistingRequest(const std::shared_ptr<PeerId>& peer) override;
    std::vector<std::shared_ptr<Piece>> ExportActiveRequests() override;
    void Initialise(std::shared_ptr<Common::BitField> ownBitfield, FileList files,
                    std::vector<std::shared_ptr<Piece>> requests) override;
    bool IsInteresting(const Common::BitField& bitfield) override;
    std::shared_ptr<Messages::MessageBundle> PickPiece(const std::shared_ptr<PeerId>& peer,
                                                       const Common::BitField& candidates,
                                                       PeerList otherPeers, int count, int startIndex,
                                                       int endIndex) override;
    void Reset() override;
    std::shared_ptr<Piece> ValidatePiece(const std::shared_ptr<PeerId>& peer, int pieceIndex, int startOffset,
                                         int length) override;

private:
    PiecePicker& ActivePicker() const;
    // Enters end game when fewer than 20 blocks of the wanted pieces we lack
    // are left; true when in end game.
    bool TryEnableEndgame();
    void SetManagerFlag(bool value) const;

    std::shared_ptr<Common::BitField> bitfield_;
    int blocksPerPiece_;
    bool inEndgame_ = false;
    std::shared_ptr<EndGamePicker> endGame_;
    Common::BitField endgameSelector_{0};
    std::vector<std::shared_ptr<Common::TorrentFile>> files_;
    std::vector<Common::Priority> priorities_; // of files_ when wanted_ was built
    Common::BitField wanted_{0};               // the pieces of the files not at DoNotDownload
    std::shared_ptr<StandardPicker> standard_;
    std::weak_ptr<TorrentManager> manager_;
};

} // namespace Kelvane::Client
