#include "engine/client/picking/Piece.hpp"

#include "platform/Exceptions.hpp"

#include <algorithm>

namespace Kelvane::Client {

std::shared_ptr<Piece> Piece::Create(int index, int pieceLength, std::int64_t torrentSize) {
    if (pieceLength <= 0)
        throw Platform::ArgumentOutOfRangeException("pieceLength");
    // 64-bit throughout: the offset of a piece in a torrent above 4 GiB does not fit 32 bits.
    const std::int64_t offset = static_cast<std::int64_t>(index) * pieceLength;
    if (index < 0 || offset >= torrentSize)
        throw Platform::ArgumentOutOfRangeException("index");

    const int length = static_cast<int>(std::min<std::int64_t>(pieceLength, torrentSize - offset));
    const int count = (length + BlockSize - 1) / BlockSize;

    // Not make_shared: the constructor is private. The blocks need the shared
    // owner to point back to, so they are added once it exists.
    std::shared_ptr<Piece> piece(new Piece(index));
    std::weak_ptr<Piece> self = piece;
    piece->blocks_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int start = i * BlockSize;
        piece->blocks_.emplace_back(self, index, start, std::min(BlockSize, length - start));
    }
    return piece;
}

Block* Piece::FindBlock(int startOffset, int requestLength) {
    if (startOffset < 0 || startOffset % BlockSize != 0)
        return nullptr;
    Block* block = BlockAt(startOffset);
    if (!block || block->RequestLength() != requestLength)
        return nullptr;
    return block;
}

Block* Piece::BlockAt(int startOffset) {
    if (startOffset < 0)
        return nullptr;
    const auto i = static_cast<std::size_t>(startOffset / BlockSize);
    if (i >= blocks_.size())
        return nullptr;
    Block& block = blocks_[i];
    // The last block may be short: past its end is past the piece.
    return startOffset - block.StartOffset() < block.RequestLength() ? &block : nullptr;
}

} // namespace Kelvane::Client
