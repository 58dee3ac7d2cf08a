#include "engine/client/SendPipeline.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/ConnectionManager.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/PeerIO.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/messages/PeerMessage.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/messages/RejectRequestMessage.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/rates/RateLimiterGroup.hpp"
#include "engine/client/runtime/BufferManager.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/Exceptions.hpp"
#include "engine/common/Torrent.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace Kelvane::Client {

namespace {

using Clock = std::chrono::steady_clock;

// Runs work on the engine loop for as long as the pipeline lives.
// Completions arrive on I/O and disk threads and must never touch peer state there.
void Post(const std::weak_ptr<SendPipeline>& weak, std::function<void(SendPipeline&)> work) {
    MainLoop::EngineLoop().QueueTask([weak, work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

} // namespace

SendPipeline::SendPipeline(std::weak_ptr<ClientEngine> engine, std::weak_ptr<ConnectionManager> owner)
    : engine_(std::move(engine)), owner_(std::move(owner)) {}

void SendPipeline::Cleanup(const std::shared_ptr<PeerId>& id, std::string reason) {
    if (auto owner = owner_.lock())
        owner->CleanupSocket(id, std::move(reason));
}

namespace {

// What one send may carry: enough blocks to keep a fast link busy between two
// hand-offs, bounded so one peer's send buffer stays small.
constexpr int MaxSendBytes = 128 * 1024;

std::shared_ptr<Messages::PieceMessage> AsBlock(const std::shared_ptr<Messages::PeerMessage>& message) {
    return std::dynamic_pointer_cast<Messages::PieceMessage>(message);
}

} // namespace

// The messages of one send, and the blocks among them still being read.
//
// A run that carries blocks is laid out as it will go on the wire when it is
// taken: the other messages encoded, each block's header written and the block
// read from disk straight behind it, so a block is never copied on the engine
// loop and the buffer goes to the socket as it is. A cancel or a choke that
// edits the run meanwhile marks it edited, and the wire bytes are then put
// together again from what is left.
struct OutgoingRun {
    std::vector<std::shared_ptr<Messages::PeerMessage>> Messages;
    // Per message: true once its block is read (messages without one start true).
    std::vector<bool> Ready;
    // Per message: where its bytes start in Wire; -1 for one put in since.
    std::vector<int> Slots;
    PooledBuffer Wire;
    int WireLength = 0;
    bool Edited = false;
    int PendingReads = 0;
    bool Read = false; // every block read (or replaced): the run may be sent
};

namespace {

constexpr int BlockHeaderLength = Messages::PieceMessage::HeaderLength;

int WireLengthOf(const Messages::PeerMessage& message) {
    if (const auto* block = dynamic_cast<const Messages::PieceMessage*>(&message))
        return BlockHeaderLength + std::max(0, block->RequestLength);
    return message.ByteLength();
}

// A message that is no block, at offset of buffer. Cleared first: a byte the
// encoder skips goes out as zero, never as what the pool held before.
void EncodeAt(const Messages::PeerMessage& message, std::span<std::uint8_t> buffer, int offset, int length) {
    std::memset(buffer.data() + offset, 0, static_cast<std::size_t>(length));
    if (message.Encode(buffer, offset) != length)
        throw Common::MessageException("Message encoded incorrectly. Incorrect number of bytes written");
}

} // namespace

void SendPipeline::EditUnsentBlocks(PeerId& id, const BlockEdit& edit) {
    if (const auto& run = id.NextRun) {
        for (std::size_t i = 0; i < run->Messages.size();) {
            const auto block = AsBlock(run->Messages[i]);
            auto replacement = block ? edit(block) : run->Messages[i];
            if (replacement == run->Messages[i]) {
                ++i;
            } else if (!replacement) {
                // A read still out for it finds it gone and only counts itself.
                run->Messages.erase(run->Messages.begin() + static_cast<std::ptrdiff_t>(i));
                run->Ready.erase(run->Ready.begin() + static_cast<std::ptrdiff_t>(i));
                run->Slots.erase(run->Slots.begin() + static_cast<std::ptrdiff_t>(i));
                run->Edited = true;
            } else {
                run->Messages[i] = std::move(replacement);
                run->Ready[i] = true;
                run->Slots[i] = -1;
                run->Edited = true;
                ++i;
            }
        }
    }
    std::deque<std::shared_ptr<Messages::PeerMessage>> kept;
    for (auto& message : id.SendQueue) {
        const auto block = AsBlock(message);
        if (!block) {
            kept.push_back(std::move(message));
        } else if (auto replacement = edit(block)) {
            kept.push_back(std::move(replacement));
        }
    }
    id.SendQueue = std::move(kept);
}

void SendPipeline::InsertFirst(const std::shared_ptr<PeerId>& id,
                               std::shared_ptr<Messages::PeerMessage> message) {
    if (const auto& run = id->NextRun) {
        run->Messages.insert(run->Messages.begin(), std::move(message));
        run->Ready.insert(run->Ready.begin(), true);
        run->Slots.insert(run->Slots.begin(), -1);
        run->Edited = true;
        return;
    }
    id->InsertMessage(std::move(message), 0);
}

// One send is in flight per peer, and the run after it is prepared (its
// blocks read) meanwhile, so a seeding peer's disk reads overlap its sends.
// Runs are taken from the queue front and sent in the order taken.
void SendPipeline::ProcessQueue(const std::shared_ptr<PeerId>& id) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    try {
        for (;;) {
            if (!id->Connection) {
                id->NextRun.reset();
                id->SetProcessingQueue(false);
                return;
            }
            if (id->SendInFlight) {
                PrepareNextRun(id);
                return; // the send's completion comes back here
            }
            if (id->NextRun) {
                if (!id->NextRun->Read)
                    return; // its last read comes back here
                auto run = std::exchange(id->NextRun, nullptr);
                if (!run->Messages.empty()) // a cancel or a choke may have emptied it
                    SendRun(id, run);
                continue;
            }
            if (id->SendQueue.empty()) {
                id->SetProcessingQueue(false);
                return;
            }
            PrepareNextRun(id);
        }
    } catch (const std::exception& e) {
        Cleanup(id, std::string("Exception calling SendMessage: ") + e.what());
    }
}

void SendPipeline::PrepareNextRun(const std::shared_ptr<PeerId>& id) {
    auto& queue = id->SendQueue;
    if (id->NextRun || !id->Connection)
        return;
    // Everything queued goes out in one send, in order, up to MaxSendBytes
    // (a single larger message goes alone). Under an upload limit a send
    // carries at most one block, so the limiter paces blocks one by one.
    // (The upload group is never "unlimited": it holds the pause gate. A
    // limit is what the settings say.)
    auto manager = id->TorrentManager();
    auto engine = engine_.lock();
    const bool throttled = (manager && manager->Settings()->MaxUploadSpeed.load() > 0) ||
                           (engine && engine->Settings()->GlobalMaxUploadSpeed() > 0);
    auto run = std::make_shared<OutgoingRun>();
    int bytes = 0;
    int blocks = 0;
    while (!queue.empty()) {
        if (!queue.front()) {
            queue.pop_front();
            continue;
        }
        const auto block = AsBlock(queue.front());
        const int length =
            block ? BlockHeaderLength + std::max(0, block->RequestLength) : queue.front()->ByteLength();
        if (!run->Messages.empty() && (bytes + length > MaxSendBytes || (block && throttled && blocks > 0)))
            break;
        run->Slots.push_back(bytes);
        bytes += length;
        blocks += block ? 1 : 0;
        run->Messages.push_back(std::move(queue.front()));
        run->Ready.push_back(block == nullptr);
        queue.pop_front();
    }
    if (run->Messages.empty())
        return;
    id->NextRun = run;
    if (blocks == 0) {
        run->Slots.clear();
        run->Read = true;
        return;
    }
    // Laid out as it goes on the wire; the blocks are read into their places.
    run->Wire = ClientEngine::BufferManager()->GetBuffer(static_cast<std::size_t>(bytes));
    run->WireLength = bytes;
    const auto wire = run->Wire.First(static_cast<std::size_t>(bytes));
    for (std::size_t i = 0; i < run->Messages.size(); ++i) {
        const auto& message = *run->Messages[i];
        if (const auto* block = dynamic_cast<const Messages::PieceMessage*>(&message))
            block->EncodeHeader(wire, run->Slots[i]);
        else
            EncodeAt(message, wire, run->Slots[i], message.ByteLength());
    }
    ReadBlocks(id, run);
}

void SendPipeline::ReadBlocks(const std::shared_ptr<PeerId>& id, const std::shared_ptr<OutgoingRun>& run) {
    auto engine = engine_.lock();
    auto manager = id->TorrentManager();
    const auto& torrent = manager ? manager->Torrent() : nullptr;
    if (!engine || !engine->DiskManager() || !torrent)
        throw Common::TorrentException("The torrent's data cannot be read");

    std::vector<DiskManager::ReadRange> ranges;
    std::vector<std::shared_ptr<Messages::PieceMessage>> blocks;
    const auto wire = run->Wire.First(static_cast<std::size_t>(run->WireLength));
    for (std::size_t i = 0; i < run->Messages.size(); ++i) {
        const auto block = AsBlock(run->Messages[i]);
        if (!block)
            continue;
        // The request was checked when it was accepted; the offsets are
        // checked again here because they are about to address the disk.
        const std::int64_t offset =
            static_cast<std::int64_t>(block->PieceIndex) * torrent->PieceLength() + block->StartOffset;
        const bool inRange = block->PieceIndex >= 0 && block->PieceIndex < torrent->Pieces().Count() &&
                             block->StartOffset >= 0 && block->RequestLength > 0 &&
                             offset + block->RequestLength <= torrent->Size();
        if (!inRange)
            continue;
        ranges.push_back({offset, wire.subspan(static_cast<std::size_t>(run->Slots[i] + BlockHeaderLength),
                                               static_cast<std::size_t>(block->RequestLength))});
        blocks.push_back(block);
    }
    if (ranges.empty()) {
        BlocksRead(id, run);
        return;
    }
    // The engine loop does not wait for the disk: the read's completion marks
    // the run read. ProcessingQueue stays set meanwhile. The run (and so the
    // buffer the blocks go into) lives until the completion, whatever happens
    // to the peer.
    run->PendingReads = 1;
    std::weak_ptr<SendPipeline> weak = weak_from_this();
    engine->DiskManager()->QueueReads(
        manager, std::move(ranges), [weak, id, run, blocks = std::move(blocks)](std::vector<bool> ok) {
            Post(weak, [id, run, blocks, ok = std::move(ok)](SendPipeline& self) {
                for (std::size_t k = 0; k < blocks.size() && k < ok.size(); ++k) {
                    if (!ok[k])
                        continue;
                    // Found by identity: a cancel or a choke may have removed
                    // or replaced it, and moved the others, meanwhile.
                    const auto at = std::find(run->Messages.begin(), run->Messages.end(), blocks[k]);
                    if (at != run->Messages.end())
                        run->Ready[static_cast<std::size_t>(at - run->Messages.begin())] = true;
                }
                if (--run->PendingReads == 0)
                    self.BlocksRead(id, run);
            });
        });
}

void SendPipeline::BlocksRead(const std::shared_ptr<PeerId>& id, const std::shared_ptr<OutgoingRun>& run) {
    if (!id->Connection || id->NextRun != run)
        return;
    try {
        for (std::size_t i = 0; i < run->Messages.size(); ++i) {
            const auto block = AsBlock(run->Messages[i]);
            if (!block)
                continue;
            if (run->Ready[i]) {
                id->SetPiecesSent(id->PiecesSent() + 1);
                continue;
            }
            // A block the disk did not deliver in full is never sent: the
            // buffer would carry whatever it held before. A fast peer hears
            // that we will not serve the request; any other peer has no way
            // to be told.
            id->IsRequestingPiecesCount = std::max(0, id->IsRequestingPiecesCount - 1);
            if (!id->SupportsFastPeer()) {
                id->NextRun.reset();
                Cleanup(id, "Could not read the requested block");
                return;
            }
            run->Messages[i] = std::make_shared<Messages::RejectRequestMessage>(
                block->PieceIndex, block->StartOffset, block->RequestLength);
            run->Slots[i] = -1;
            run->Edited = true;
        }
        run->Read = true;
    } catch (const std::exception& e) {
        Cleanup(id, std::string("Exception calling SendMessage: ") + e.what());
        return;
    }
    ProcessQueue(id);
}

void SendPipeline::SendRun(const std::shared_ptr<PeerId>& id, const std::shared_ptr<OutgoingRun>& run) {
    // The wire bytes: as laid out, or put together again from what an edit left.
    PooledBuffer wire;
    int wireLength = 0;
    int dataBytes = 0;
    if (!run->Wire.Empty()) {
        for (const auto& member : run->Messages)
            if (const auto block = AsBlock(member))
                dataBytes += std::max(0, block->RequestLength);
        if (!run->Edited) {
            wire = std::move(run->Wire);
            wireLength = run->WireLength;
        } else {
            for (const auto& member : run->Messages)
                wireLength += WireLengthOf(*member);
            wire = ClientEngine::BufferManager()->GetBuffer(static_cast<std::size_t>(wireLength));
            const auto into = wire.First(static_cast<std::size_t>(wireLength));
            int at = 0;
            for (std::size_t i = 0; i < run->Messages.size(); ++i) {
                const auto& member = *run->Messages[i];
                const int length = WireLengthOf(member);
                if (run->Slots[i] >= 0)
                    std::memcpy(into.data() + at, run->Wire.Data() + run->Slots[i],
                                static_cast<std::size_t>(length));
                else
                    EncodeAt(member, into, at, length);
                at += length;
            }
            run->Wire.Release();
        }
    }
    std::shared_ptr<Messages::PeerMessage> message;
    if (run->Messages.size() == 1) {
        message = std::move(run->Messages.front());
    } else {
        // One bundle, members in queue order; a queued bundle (a run of
        // requests) is spread out so each member is reported on its own.
        auto bundle = std::make_shared<Messages::MessageBundle>();
        bundle->Messages.reserve(run->Messages.size());
        for (auto& member : run->Messages) {
            if (auto inner = std::dynamic_pointer_cast<Messages::MessageBundle>(member))
                for (auto& nested : inner->Messages)
                    bundle->Messages.push_back(std::move(nested));
            else
                bundle->Messages.push_back(std::move(member));
        }
        message = std::move(bundle);
    }
    run->Messages.clear();
    id->SendInFlight = true;
    Send(id, std::move(message), std::move(wire), wireLength, dataBytes,
         [weak = weak_from_this()](const std::shared_ptr<PeerId>& sent) {
             if (auto self = weak.lock())
                 self->QueuedMessageSent(sent);
         });
}

void SendPipeline::SendMessage(const std::shared_ptr<PeerId>& id,
                               std::shared_ptr<Messages::PeerMessage> message,
                               std::function<void(const std::shared_ptr<PeerId>&)> continuation) {
    Send(id, std::move(message), PooledBuffer(), 0, 0, std::move(continuation));
}

void SendPipeline::Send(const std::shared_ptr<PeerId>& id, std::shared_ptr<Messages::PeerMessage> message,
                        PooledBuffer wire, int wireLength, int dataBytes,
                        std::function<void(const std::shared_ptr<PeerId>&)> continuation) {
    try {
        auto manager = id->TorrentManager();
        if (!manager)
            throw Common::TorrentException("The torrent is no longer registered");
        if (!id->Connection)
            throw Common::TorrentException("The connection is closed");
        id->MessageSentCallback = std::move(continuation);
        id->CurrentlySendingMessage = message;

        std::weak_ptr<SendPipeline> weak = weak_from_this();
        auto sent = [weak, id](bool succeeded, int count) {
            Post(weak,
                 [id, succeeded, count](SendPipeline& self) { self.MessageSent(succeeded, count, id); });
        };
        std::vector<std::shared_ptr<Messages::PieceMessage>> blocks;
        if (auto block = AsBlock(message)) {
            blocks.push_back(std::move(block));
        } else if (auto bundle = std::dynamic_pointer_cast<Messages::MessageBundle>(message)) {
            for (const auto& member : bundle->Messages)
                if (auto inner = AsBlock(member))
                    blocks.push_back(std::move(inner));
        }
        // Only sends that carry block data count against the upload limit.
        std::shared_ptr<IRateLimiter> limiter;
        if (!blocks.empty())
            limiter = manager->UploadLimiter();
        if (wire.Empty())
            PeerIO::EnqueueSendMessage(id->Connection, id->Encryptor, std::move(message), std::move(limiter),
                                       id->Monitor, manager->Monitor(), std::move(sent));
        else
            PeerIO::EnqueueSendEncoded(id->Connection, id->Encryptor, std::move(wire), wireLength, dataBytes,
                                       std::move(limiter), id->Monitor, manager->Monitor(), std::move(sent));
        // The blocks are in the send buffer by now: their own buffers (a
        // block sent alone carries one) go back before the send completes.
        for (const auto& block : blocks) {
            block->Data.Release();
            id->IsRequestingPiecesCount = std::max(0, id->IsRequestingPiecesCount - 1);
        }
    } catch (const std::exception& e) {
        Cleanup(id, e.what());
    }
}

void SendPipeline::MessageSent(bool succeeded, int, const std::shared_ptr<PeerId>& id) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    if (!id->Connection)
        return;
    if (!succeeded) {
        Cleanup(id, "Could not send message");
        return;
    }
    auto continuation = std::move(id->MessageSentCallback);
    id->MessageSentCallback = nullptr;
    try {
        if (continuation)
            continuation(id);
    } catch (const std::exception& e) {
        Cleanup(id, e.what());
    }
}

void SendPipeline::QueuedMessageSent(const std::shared_ptr<PeerId>& id) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    if (!id->Connection)
        return;
    if (auto manager = id->TorrentManager())
        if (auto owner = owner_.lock())
            owner->RaisePeerMessageTransferred(
                PeerMessageEventArgs(manager, id->CurrentlySendingMessage, Direction::Outgoing, id));
    id->LastMessageSent = Clock::now();
    id->SendInFlight = false;
    ProcessQueue(id);
}

} // namespace Kelvane::Client
