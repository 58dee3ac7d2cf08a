#include "engine/client/disk/RunningHashes.hpp"

#include "engine/common/Torrent.hpp"
#include "platform/HashAlgorithm.hpp"
#include "platform/HashAlgorithmFactory.hpp"

#include <algorithm>

namespace Kelvane::Client {

RunningHashes::RunningHashes() = default;
RunningHashes::~RunningHashes() = default;

void RunningHashes::Written(const std::shared_ptr<const Common::Torrent>& torrent, std::int64_t offset,
                            PooledBuffer& buffer, int count) noexcept {
    const std::int64_t pieceLength = torrent->PieceLength();
    if (pieceLength <= 0 || count <= 0 || offset < 0 || static_cast<std::size_t>(count) > buffer.Size())
        return;
    const std::int64_t piece = offset / pieceLength;
    const std::int64_t end = offset + count;
    if ((end - 1) / pieceLength != piece) {
        Forget(torrent.get(), piece, (end - 1) / pieceLength); // spans pieces: not followed
        return;
    }
    ++writeCount_;
    try {
        auto it = std::find_if(running_.begin(), running_.end(), [&](const Entry& entry) {
            return entry.torrent.get() == torrent.get() && entry.piece == piece;
        });
        if (it == running_.end()) {
            if (running_.size() >= MaxPieces)
                Erase(std::min_element(running_.begin(), running_.end(),
                                       [](const auto& a, const auto& b) { return a.lastUse < b.lastUse; }));
            Entry entry;
            entry.torrent = torrent;
            entry.piece = piece;
            entry.next = piece * pieceLength;
            entry.sha1 = Platform::HashAlgorithmFactory::CreateSHA1();
            if (!entry.sha1)
                return;
            entry.sha1->Initialize();
            running_.push_back(std::move(entry));
            it = running_.end() - 1;
        }
        Entry& entry = *it;
        entry.lastUse = writeCount_;
        if (offset < entry.next || entry.ahead.contains(offset)) {
            Erase(it); // bytes seen already were written again
            return;
        }
        if (offset > entry.next) {
            if (heldBytes_ + static_cast<std::size_t>(count) > MaxHeldBytes) {
                Erase(it);
                return;
            }
            entry.ahead.emplace(offset, std::make_pair(std::move(buffer), count));
            entry.aheadBytes += static_cast<std::size_t>(count);
            heldBytes_ += static_cast<std::size_t>(count);
            return;
        }
        entry.sha1->TransformBlock(buffer.First(static_cast<std::size_t>(count)));
        entry.next = end;
        // The blocks that waited for this one follow it into the hash.
        while (!entry.ahead.empty() && entry.ahead.begin()->first == entry.next) {
            auto& [held, length] = entry.ahead.begin()->second;
            entry.sha1->TransformBlock(held.First(static_cast<std::size_t>(length)));
            entry.next += length;
            entry.aheadBytes -= static_cast<std::size_t>(length);
            heldBytes_ -= static_cast<std::size_t>(length);
            entry.ahead.erase(entry.ahead.begin());
        }
    } catch (...) {
        Forget(torrent.get(), piece, piece);
    }
}

void RunningHashes::Erase(std::vector<Entry>::iterator entry) noexcept {
    heldBytes_ -= entry->aheadBytes;
    running_.erase(entry);
}

void RunningHashes::Forget(const Common::Torrent* torrent, std::int64_t first, std::int64_t last) noexcept {
    for (auto it = running_.begin(); it != running_.end();) {
        if (it->torrent.get() == torrent && it->piece >= first && it->piece <= last) {
            heldBytes_ -= it->aheadBytes;
            it = running_.erase(it);
        } else {
            ++it;
        }
    }
}

std::unique_ptr<Platform::HashAlgorithm>
RunningHashes::Take(const Common::Torrent* torrent, std::int64_t piece, std::int64_t& next) noexcept {
    auto it = std::find_if(running_.begin(), running_.end(), [&](const Entry& entry) {
        return entry.torrent.get() == torrent && entry.piece == piece;
    });
    if (it == running_.end())
        return nullptr;
    auto sha1 = std::move(it->sha1);
    next = it->next;
    Erase(it);
    return sha1;
}

} // namespace Kelvane::Client
