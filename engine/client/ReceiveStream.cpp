/*
 * Runs one peer's read loop through Pump, OnRead, Consume and Frame, with one read outstanding at
 * a time. Pump readies the buffer and starts a read; Consume deciphers the new bytes, has Frame
 * cut them into messages without the lock, then moves those under mutex_ to the held list that
 * Take empties. The buffer and its offsets need no lock because a paused, failed or stopped stream
 * starts no read, and Take alone restarts a paused one. Failed and stopped are final: nothing here
 * clears either flag.
 */
#include "engine/client/ReceiveStream.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/connections/NetworkIO.hpp"
#include "engine/client/encryption/IEncryption.hpp"
#include "engine/client/messages/KeepAliveMessage.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/client/runtime/BufferManager.hpp"
#include "platform/IoPool.hpp"
#include "platform/LogFailure.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

namespace Kelvane::Client {

using Messages::PeerMessage;

namespace {

constexpr std::uint8_t PieceId = Messages::PieceMessage::MessageId;
// Length prefix, id, index and offset: the bytes of a piece frame before its block.
constexpr std::size_t PieceHead = 13;

// Big-endian, as the peer protocol sends its integers: 00 00 40 09 gives 16393. Each byte is
// widened to unsigned before the shift, so a first byte of 0x80 or more does not land in a sign
// bit.
std::uint32_t Load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// The read being started on this thread: one that completes inside that
// call leaves its outcome here for the loop in Pump instead of recursing into
// it. On the starting thread's stack, so a completion on another thread
// (which is not inline) can never touch it.
struct InlineRead {
    const ReceiveStream* stream = nullptr;
    bool done = false;
    bool succeeded = false;
    int count = 0;
};
// Null unless this thread is inside the call that starts a read.
thread_local InlineRead* pumping = nullptr;

} // namespace

std::shared_ptr<ReceiveStream> ReceiveStream::Start(std::shared_ptr<Connections::IConnection> connection,
                                                    std::shared_ptr<Encryption::IEncryption> decryptor,
                                                    std::shared_ptr<IRateLimiter> rateLimiter,
                                                    std::shared_ptr<ConnectionMonitor> peerMonitor,
                                                    std::shared_ptr<TorrentManager> manager, Ready ready) {
    // The stream must be owned by a shared_ptr before the first Pump, which calls
    // shared_from_this.
    auto stream = std::make_shared<ReceiveStream>(Private{}, std::move(connection), std::move(decryptor),
                                                  std::move(rateLimiter), std::move(peerMonitor),
                                                  std::move(manager), std::move(ready));
    stream->PumpOnPool();
    return stream;
}

// managerMonitor_ is declared before manager_ and so initialised first; the other way round it
// would look at a manager pointer already moved from.
ReceiveStream::ReceiveStream(Private, std::shared_ptr<Connections::IConnection> connection,
                             std::shared_ptr<Encryption::IEncryption> decryptor,
                             std::shared_ptr<IRateLimiter> rateLimiter,
                             std::shared_ptr<ConnectionMonitor> peerMonitor,
                             std::shared_ptr<TorrentManager> manager, Ready ready)
    : connection_(std::move(connection)), decryptor_(std::move(decryptor)), limiter_(std::move(rateLimiter)),
      peerMonitor_(std::move(peerMonitor)), managerMonitor_(manager ? manager->Monitor() : nullptr),
      manager_(std::move(manager)), ready_(std::move(ready)) {}

ReceiveStream::~ReceiveStream() = default;

bool ReceiveStream::Take(std::vector<std::shared_ptr<PeerMessage>>& out) {
    std::unique_lock lock(mutex_);
    if (out.empty())
        out.swap(held_);
    else
        for (auto& message : held_)
            out.push_back(std::move(message));
    held_.clear();
    heldBytes_ = 0;
    // Cleared under the same lock that empties the held list, so the next message to arrive calls
    // Ready again and none is left waiting unannounced.
    notified_ = false;
    const bool failed = failed_;
    const bool resume = paused_ && !failed_ && !stopped_;
    paused_ = false;
    lock.unlock();
    // Paused means no read is in flight: the pool starts the next one.
    if (resume)
        PumpOnPool();
    return !failed;
}

void ReceiveStream::PumpOnPool() {
    // Reads start on the I/O pool, never on the caller's thread, so the
    // socket is driven from the pool only.
    if (Platform::IoPool::IsPoolThread()) {
        Pump();
        return;
    }
    // The posted task holds a reference, so the stream outlives the wait for a pool thread.
    asio::post(Platform::IoPool::Instance().Context(), [self = shared_from_this()] { self->Pump(); });
}

void ReceiveStream::Stop() {
    // The buffer belongs to the read side: a read in flight lets it go when it
    // ends, a paused stream when it is destroyed.
    std::vector<std::shared_ptr<PeerMessage>> dropped;
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // The swapped-out messages are destroyed after the lock is released, since the vector is
    // declared before the guard.
    dropped.swap(held_);
    heldBytes_ = 0;
}

std::size_t ReceiveStream::HeldBytes() const {
    std::lock_guard lock(mutex_);
    return heldBytes_;
}

void ReceiveStream::Pump() noexcept {
    const auto self = shared_from_this();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopped_ || failed_ || paused_) {
                if (stopped_)
                    buffer_.Release();
                return;
            }
        }
        bool prepared = false;
        try {
            // The buffer request may throw, and Pump is noexcept: the exception becomes an
            // ordinary stream failure.
            prepared = PrepareBuffer();
        } catch (...) {
            prepared = false;
        }
        if (!prepared)
            return Fail();
        const std::span<std::uint8_t> room(buffer_.Data() + end_, buffer_.Size() - end_);
        // Set before the read starts, because its completion may already be in Consume on another
        // thread when the call below returns.
        lastAsked_ = room.size();
        InlineRead slot{this};
        // Saved and put back rather than cleared, so a Pump nested in another stream's starting
        // call leaves that stream's slot in place.
        InlineRead* outer = pumping;
        pumping = &slot;
        try {
            Connections::NetworkIO::EnqueueReceiveSome(
                connection_, room, limiter_,
                [self](bool succeeded, int count) { self->OnRead(succeeded, count); });
        } catch (...) {
            pumping = outer;
            return Fail();
        }
        pumping = outer;
        // Once the read is pending, another thread may be using the buffer and offsets, so only
        // the local slot is looked at here.
        if (!slot.done)
            return; // completes on the I/O pool, which goes on from OnRead
        if (!Consume(slot.succeeded, slot.count))
            return;
    }
}

void ReceiveStream::OnRead(bool succeeded, int count) noexcept {
    // The stream is compared as well: a completion for another stream on this thread must not fill
    // this slot. An inline outcome is only recorded, so a run of reads that finish at once loops
    // in Pump and the stack does not grow.
    if (pumping != nullptr && pumping->stream == this && !pumping->done) {
        pumping->done = true;
        pumping->succeeded = succeeded;
        pumping->count = count;
        return;
    }
    if (Consume(succeeded, count))
        Pump();
}

bool ReceiveStream::PrepareBuffer() {
    if (begin_ == end_)
        begin_ = end_ = 0;
    // Also true on the first call, when the buffer is still empty. The unread bytes are copied to
    // the front of the larger buffer before it replaces the old one.
    if (buffer_.Size() < capacity_) {
        PooledBuffer larger = ClientEngine::BufferManager()->GetBuffer(capacity_);
        if (end_ > begin_)
            std::memcpy(larger.Data(), buffer_.Data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        buffer_ = std::move(larger);
        return true;
    }
    // A partial frame moves to the front when the room behind it runs short.
    if (begin_ > 0 && buffer_.Size() - end_ < buffer_.Size() / 4) {
        // With a 16384-byte buffer, begin_ at 12000 and end_ at 13000, the room of 3384 is under a
        // quarter (4096): the 1000 bytes move to the front and leave 15384. The two ranges may
        // overlap, hence memmove.
        std::memmove(buffer_.Data(), buffer_.Data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return buffer_.Size() > end_;
}

bool ReceiveStream::Consume(bool succeeded, int count) noexcept {
    bool framed = false;
    // A count of 0 leaves framed false and so ends the stream, like a failed read.
    if (succeeded && count > 0 && static_cast<std::size_t>(count) <= buffer_.Size() - end_) {
        try {
            // A read that fills its room says the peer has more: read bigger.
            if (static_cast<std::size_t>(count) == lastAsked_ && capacity_ < MaxBufferSize)
                capacity_ = std::min(MaxBufferSize, capacity_ * 2);
            const std::span<std::uint8_t> fresh(buffer_.Data() + end_, static_cast<std::size_t>(count));
            if (decryptor_)
                decryptor_->Decrypt(fresh);
            end_ += fresh.size();
            framed = Frame();
        } catch (...) {
            framed = false;
        }
    }

    std::unique_lock lock(mutex_);
    // Stop may have come while the read was in flight or being decoded; its messages are dropped
    // here instead of reaching the held list.
    if (stopped_) {
        lock.unlock();
        decoded_.clear();
        decodedBytes_ = 0;
        buffer_.Release();
        return false;
    }
    if (held_.empty())
        held_.swap(decoded_);
    else
        for (auto& message : decoded_)
            held_.push_back(std::move(message));
    decoded_.clear();
    heldBytes_ += decodedBytes_;
    decodedBytes_ = 0;
    if (!framed)
        failed_ = true;
    // Tested after the whole read is decoded, so the total can pass the bound. A 16 KiB block
    // makes a 16397-byte frame: fifteen (245955) read on, sixteen (262352) pause.
    if (heldBytes_ >= MaxHeldBytes)
        paused_ = true;
    // Decided before Notify gives up the lock. From then on Take may clear paused_ and start a
    // Pump of its own; a later look at the flag would let two reads run at once.
    const bool goOn = !failed_ && !paused_;
    if (failed_)
        buffer_.Release();
    Notify(lock);
    return goOn;
}

bool ReceiveStream::Frame() {
    int protocolBytes = 0;
    int dataBytes = 0;
    bool refused = false;
    const int pieceCount = manager_ ? manager_->BitfieldLength() : 0;
    const std::uint32_t limit = PeerMessage::MaxMessageLength(pieceCount);
    while (end_ - begin_ >= 4) {
        std::uint8_t* frame = buffer_.Data() + begin_;
        const std::uint32_t length = Load32(frame);
        if (length == 0) {
            decoded_.push_back(std::make_shared<Messages::KeepAliveMessage>());
            // Counted although it carries nothing, so a long run of keep-alives also reaches the
            // pause bound.
            decodedBytes_ += 4;
            protocolBytes += 4;
            begin_ += 4;
            continue;
        }
        // The limit comes before anything is sized from the length.
        if (length > limit) {
            refused = true;
            break;
        }
        const std::size_t total = 4 + static_cast<std::size_t>(length);
        if (end_ - begin_ < total) {
            // A frame longer than the buffer: the next read makes room for it.
            capacity_ = std::max(capacity_, total);
            break;
        }
        std::shared_ptr<PeerMessage> message;
        // The length is at least 1 here, so the id byte is present. A piece frame of 13 bytes or
        // fewer has no block and goes to the general decoder.
        if (frame[4] == PieceId && total > PieceHead) {
            // A length of 16393 gives a total of 16397 and a block of 16384.
            const std::size_t block = total - PieceHead;
            // A block is never larger than a request may ask for.
            if (block > static_cast<std::size_t>(Messages::PieceMessage::MaxBlockLength)) {
                refused = true;
                break;
            }
            auto piece = std::make_shared<Messages::PieceMessage>();
            piece->PieceIndex = static_cast<int>(Load32(frame + 5));
            piece->StartOffset = static_cast<int>(Load32(frame + 9));
            piece->RequestLength = static_cast<int>(block);
            piece->DataOffset = static_cast<int>(PieceHead);
            ClientEngine::BufferManager()->GetBuffer(piece->Data, block);
            std::memcpy(piece->Data.Data(), frame + PieceHead, block);
            message = std::move(piece);
            protocolBytes += static_cast<int>(PieceHead);
            dataBytes += static_cast<int>(block);
        } else {
            try {
                message = PeerMessage::DecodeMessage(std::span<const std::uint8_t>(frame, total), 0,
                                                     static_cast<int>(total), manager_);
            } catch (...) {
                refused = true;
                break;
            }
            protocolBytes += static_cast<int>(total);
        }
        decoded_.push_back(std::move(message));
        decodedBytes_ += total;
        begin_ += total;
    }
    if (begin_ == end_)
        begin_ = end_ = 0;
    // Reported once per call, whole frames only: a partial frame counts when its last byte is in,
    // and frames ahead of a refused one still count.
    for (ConnectionMonitor* monitor : {peerMonitor_.get(), managerMonitor_.get()}) {
        if (monitor == nullptr)
            continue;
        if (protocolBytes > 0)
            monitor->BytesReceived(protocolBytes, TransferType::Protocol);
        if (dataBytes > 0)
            monitor->BytesReceived(dataBytes, TransferType::Data);
    }
    return !refused;
}

// For failures before a read is under way. Messages already held stay for Take.
void ReceiveStream::Fail() noexcept {
    std::unique_lock lock(mutex_);
    if (stopped_ || failed_)
        return;
    failed_ = true;
    buffer_.Release();
    Notify(lock);
}

// Takes the lock held and always releases it, so Ready runs without the mutex and may call Take
// itself. A failure that follows an unanswered Ready makes no second call; the Take still due
// reports it.
void ReceiveStream::Notify(std::unique_lock<std::mutex>& lock) noexcept {
    const bool tell = !notified_ && !stopped_ && (!held_.empty() || failed_);
    if (tell)
        notified_ = true;
    lock.unlock();
    if (!tell || !ready_)
        return;
    try {
        ready_();
    } catch (...) {
        Platform::LogCurrentFailure("ReceiveStream ready callback exception: ");
    }
}

} // namespace Kelvane::Client
