#include "engine/client/disk/RunningHashes.hpp"

#include "engine/common/Torrent.hpp"
#include "platform/HashAlgorithm.hpp"
#include "platform/HashAlgorithmFactory.hpp"
#include "platform/LogFailure.hpp"

#include <algorithm>

namespace Kelvane::Client {

// ---- Digest ---------------------------------------------------------------------

RunningHashes::Digest::~Digest() {
    // Blocks never fed (the piece was given up before a drain was due) no
    // longer wait.
    for (const auto& block : pending_)
        queued_->fetch_sub(static_cast<std::size_t>(block.second));
}

void RunningHashes::Digest::Feed(const Post& post, PooledBuffer buffer, int count, bool flush) {
    bool start = false;
    {
        std::lock_guard guard(lock_);
        pending_.emplace_back(std::move(buffer), count);
        pendingBytes_ += static_cast<std::size_t>(count);
        queued_->fetch_add(static_cast<std::size_t>(count));
        start = !busy_ && (flush || pendingBytes_ >= FeedRun);
        busy_ = busy_ || start;
    }
    if (start)
        post([self = self_.lock()] { Drain(self); });
}

// On the posted work: feeds the blocks in order until none is left, then
// hands the hash to a finish that waits for it.
void RunningHashes::Digest::Drain(const std::shared_ptr<Digest>& self) {
    std::unique_lock guard(self->lock_);
    while (!self->pending_.empty()) {
        auto block = std::move(self->pending_.front());
        self->pending_.pop_front();
        self->pendingBytes_ -= static_cast<std::size_t>(block.second);
        self->feeding_ = true;
        guard.unlock();
        try {
            if (self->sha1_)
                self->sha1_->TransformBlock(block.first.First(static_cast<std::size_t>(block.second)));
        } catch (...) {
            Platform::LogCurrentFailure("Running hash: ");
            self->sha1_.reset(); // the piece is read back whole
        }
        self->queued_->fetch_sub(static_cast<std::size_t>(block.second));
        block.first.Release();
        guard.lock();
        self->feeding_ = false;
        self->idle_.notify_all();
    }
    self->busy_ = false;
    if (!self->then_)
        return;
    auto finish = std::move(self->then_);
    self->then_ = nullptr;
    auto sha1 = std::move(self->sha1_);
    guard.unlock();
    finish(std::move(sha1));
}

void RunningHashes::Digest::Then(const Post& post, Finish finish) {
    std::unique_ptr<Platform::HashAlgorithm> sha1;
    {
        std::unique_lock guard(lock_);
        if (busy_) {
            then_ = std::move(finish);
            return;
        }
        if (!pending_.empty()) { // blocks still waiting for their run: fed first
            then_ = std::move(finish);
            busy_ = true;
            guard.unlock();
            post([self = self_.lock()] { Drain(self); });
            return;
        }
        sha1 = std::move(sha1_);
    }
    auto held = std::make_shared<std::unique_ptr<Platform::HashAlgorithm>>(std::move(sha1));
    post([finish = std::move(finish), held] { finish(std::move(*held)); });
}

std::unique_ptr<Platform::HashAlgorithm> RunningHashes::Digest::TakeNow() {
    // Only a block being fed is waited for: that thread waits for nothing.
    // The blocks not yet taken are fed here, so a drain that has not started
    // (its thread may be waiting for the disk loop) is not waited for.
    std::unique_lock guard(lock_);
    idle_.wait(guard, [&] { return !feeding_; });
    while (!pending_.empty()) {
        auto block = std::move(pending_.front());
        pending_.pop_front();
        pendingBytes_ -= static_cast<std::size_t>(block.second);
        if (sha1_) {
            try {
                sha1_->TransformBlock(block.first.First(static_cast<std::size_t>(block.second)));
            } catch (...) {
                sha1_.reset();
            }
        }
        queued_->fetch_sub(static_cast<std::size_t>(block.second));
    }
    return std::move(sha1_);
}

// ---- RunningHashes ------------------------------------------------------------------

RunningHashes::RunningHashes(Post post) : post_(std::move(post)) {}
RunningHashes::~RunningHashes() = default;

std::vector<RunningHashes::Entry>::iterator RunningHashes::Find(const Common::Torrent* torrent,
                                                                std::int64_t piece) {
    return std::find_if(running_.begin(), running_.end(), [&](const Entry& entry) {
        return entry.torrent.get() == torrent && entry.piece == piece;
    });
}

void RunningHashes::Feed(Entry& entry, PooledBuffer buffer, int count, bool flush) {
    if (post_) {
        entry.digest->Feed(post_, std::move(buffer), count, flush);
        return;
    }
    // No hash threads: fed here and now.
    entry.digest->sha1_->TransformBlock(buffer.First(static_cast<std::size_t>(count)));
}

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
        // Bytes of a finished piece written again: its digest no longer
        // vouches for what is on disk.
        if (!finished_.empty() && finished_.erase(Key(torrent.get(), piece)) > 0)
            return;
        auto it = Find(torrent.get(), piece);
        if (it == running_.end()) {
            if (running_.size() >= MaxPieces)
                Erase(std::min_element(running_.begin(), running_.end(),
                                       [](const auto& a, const auto& b) { return a.lastUse < b.lastUse; }));
            Entry entry;
            entry.torrent = torrent;
            entry.piece = piece;
            entry.next = piece * pieceLength;
            entry.digest = std::make_shared<Digest>();
            entry.digest->self_ = entry.digest;
            entry.digest->queued_ = queued_;
            entry.digest->sha1_ = Platform::HashAlgorithmFactory::CreateSHA1();
            if (!entry.digest->sha1_)
                return;
            entry.digest->sha1_->Initialize();
            running_.push_back(std::move(entry));
            it = running_.end() - 1;
        }
        Entry& entry = *it;
        entry.lastUse = writeCount_;
        if (offset < entry.next || entry.ahead.contains(offset)) {
            Erase(it); // bytes seen already were written again
            return;
        }
        // Hash threads that fall behind give the piece up rather than hold
        // ever more blocks: it is read back when its hash is asked for.
        if (queued_->load() + static_cast<std::size_t>(count) > MaxHeldBytes) {
            Erase(it);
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
        const std::int64_t pieceEnd = std::min(torrent->Size(), (piece + 1) * pieceLength);
        Feed(entry, std::move(buffer), count, end == pieceEnd);
        entry.next = end;
        // The blocks that waited for this one follow it into the hash.
        while (!entry.ahead.empty() && entry.ahead.begin()->first == entry.next) {
            auto& [held, length] = entry.ahead.begin()->second;
            const int n = length;
            entry.aheadBytes -= static_cast<std::size_t>(n);
            heldBytes_ -= static_cast<std::size_t>(n);
            Feed(entry, std::move(held), n, entry.next + n == pieceEnd);
            entry.next += n;
            entry.ahead.erase(entry.ahead.begin());
        }
        if (entry.next == pieceEnd)
            Park(it);
    } catch (...) {
        Forget(torrent.get(), piece, piece);
    }
}

void RunningHashes::Erase(std::vector<Entry>::iterator entry) noexcept {
    heldBytes_ -= entry->aheadBytes;
    running_.erase(entry);
}

void RunningHashes::Park(std::vector<Entry>::iterator entry) {
    if (finished_.size() >= MaxFinished)
        finished_.erase(
            std::min_element(finished_.begin(), finished_.end(),
                             [](const auto& a, const auto& b) { return a.second.order < b.second.order; }));
    finished_.insert_or_assign(Key(entry->torrent.get(), entry->piece),
                               Done{entry->torrent, std::move(entry->digest), entry->next, writeCount_});
    Erase(entry);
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
    for (auto it = finished_.lower_bound(Key(torrent, first));
         it != finished_.end() && it->first.first == torrent && it->first.second <= last;)
        it = finished_.erase(it);
}

std::shared_ptr<RunningHashes::Digest>
RunningHashes::TakeDigest(const Common::Torrent* torrent, std::int64_t piece, std::int64_t& next) noexcept {
    if (const auto done = finished_.find(Key(torrent, piece)); done != finished_.end()) {
        auto digest = std::move(done->second.digest);
        next = done->second.next;
        finished_.erase(done);
        return digest;
    }
    const auto it = Find(torrent, piece);
    if (it == running_.end())
        return nullptr;
    auto digest = std::move(it->digest);
    next = it->next;
    Erase(it);
    return digest;
}

std::unique_ptr<Platform::HashAlgorithm>
RunningHashes::Take(const Common::Torrent* torrent, std::int64_t piece, std::int64_t& next) noexcept {
    std::int64_t at = next;
    const auto digest = TakeDigest(torrent, piece, at);
    if (!digest)
        return nullptr;
    auto sha1 = digest->TakeNow();
    if (sha1)
        next = at;
    return sha1;
}

} // namespace Kelvane::Client
