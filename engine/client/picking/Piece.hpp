// One piece being downloaded, split into its blocks, with the counts of blocks
// requested, received and written (kept exact by the blocks' setters). The
// pickers hold the pieces in progress; the piece manager and the disk
// completions account for their blocks. Engine loop only: disk completions
// post back before they touch a piece.
//
// Equal when the indices are.
#pragma once

#include "engine/client/picking/Block.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace Kelvane::Client {

class Piece : public std::enable_shared_from_this<Piece> {
public:
    static constexpr int BlockSize = 16384;

    // The piece at index of a torrent of torrentSize bytes in pieces of
    // pieceLength: ceil(length / 16384) blocks, the last one holding the rest;
    // the torrent's last piece is as long as the bytes left. An index outside
    // the torrent, or a length of 0 or below, is an ArgumentOutOfRangeException.
    static std::shared_ptr<Piece> Create(int index, int pieceLength, std::int64_t torrentSize);

    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;

    int Index() const { return index_; }
    std::vector<Block>& Blocks() { return blocks_; }
    const std::vector<Block>& Blocks() const { return blocks_; }
    int BlockCount() const { return static_cast<int>(blocks_.size()); }

    // The block that starts at this offset in the piece with this length, or
    // null. Offsets and lengths from peers go through here, so that no outside
    // number indexes the blocks unchecked.
    Block* FindBlock(int startOffset, int requestLength);
    // The block whose range holds the offset, or null when outside the piece.
    Block* BlockAt(int startOffset);

    int TotalReceived() const { return totalReceived_; }
    int TotalRequested() const { return totalRequested_; }
    int TotalWritten() const { return totalWritten_; }
    bool AllBlocksRequested() const { return totalRequested_ == BlockCount(); }
    bool AllBlocksReceived() const { return totalReceived_ == BlockCount(); }
    bool AllBlocksWritten() const { return totalWritten_ == BlockCount(); }
    bool NoBlocksRequested() const { return totalRequested_ == 0; }

    bool operator==(const Piece& other) const { return index_ == other.index_; }

private:
    friend class Block;
    explicit Piece(int index) : index_(index) {}

    std::vector<Block> blocks_;
    int index_;
    int totalReceived_ = 0;
    int totalRequested_ = 0;
    int totalWritten_ = 0;
};

} // namespace Kelvane::Client
