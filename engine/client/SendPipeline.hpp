// A peer's sends, for the connection manager: one send in flight per peer,
// carrying the run of messages queued when it starts (in order, up to 128 KiB;
// under an upload limit at most one block), and, while it is out, the next run
// taken from the queue and its blocks read from disk, so that a seed's disk
// reads overlap its sends. A run with blocks is laid out in one buffer as it
// goes on the wire and its blocks are read into place by one disk request, so
// no block is copied on the engine loop. The engine loop never waits for the
// disk: the run's read posts back, and so does the send's completion.
//
// Engine loop only. A failure ends in the owner's CleanupSocket.
#pragma once

#include "engine/client/runtime/PooledBuffer.hpp"

#include <functional>
#include <memory>
#include <string>

namespace Kelvane::Client::Messages {
class PeerMessage;
class PieceMessage;
} // namespace Kelvane::Client::Messages

namespace Kelvane::Client {

class ClientEngine;
class ConnectionManager;
struct OutgoingRun;
class PeerId;

class SendPipeline : public std::enable_shared_from_this<SendPipeline> {
public:
    SendPipeline(std::weak_ptr<ClientEngine> engine, std::weak_ptr<ConnectionManager> owner);

    // What a cancel or a choke makes of a block that is not yet handed to the
    // socket: the block itself to keep it, another message (a reject) to take
    // its place, or null to drop it.
    using BlockEdit =
        std::function<std::shared_ptr<Messages::PeerMessage>(const std::shared_ptr<Messages::PieceMessage>&)>;
    // Every block the peer has not been sent yet, in order: those in the run
    // prepared behind the send in flight (whose reads may still be out), then
    // those still queued. Other messages keep their places.
    static void EditUnsentBlocks(PeerId& id, const BlockEdit& edit);
    // Puts the message before everything not yet handed to the socket (choke
    // and unchoke): at the front of the prepared run when there is one, else
    // at the front of the queue (PeerId::InsertMessage).
    static void InsertFirst(const std::shared_ptr<PeerId>& id,
                            std::shared_ptr<Messages::PeerMessage> message);

    // Sends what the peer has queued, or marks its queue idle. Idempotent:
    // calling it again changes nothing while a send or a read is out.
    void ProcessQueue(const std::shared_ptr<PeerId>& id);
    // Records the continuation and the message on the peer and sends it
    // (piece messages under the torrent's upload limiter).
    void SendMessage(const std::shared_ptr<PeerId>& id, std::shared_ptr<Messages::PeerMessage> message,
                     std::function<void(const std::shared_ptr<PeerId>&)> continuation);

private:
    void MessageSent(bool succeeded, int count, const std::shared_ptr<PeerId>& id);
    void QueuedMessageSent(const std::shared_ptr<PeerId>& id);
    // Takes the next run from the queue front and reads its blocks.
    void PrepareNextRun(const std::shared_ptr<PeerId>& id);
    // The blocks of a run: read on the disk loop; the last completion marks it read.
    void ReadBlocks(const std::shared_ptr<PeerId>& id, const std::shared_ptr<OutgoingRun>& run);
    void BlocksRead(const std::shared_ptr<PeerId>& id, const std::shared_ptr<OutgoingRun>& run);
    void SendRun(const std::shared_ptr<PeerId>& id, const std::shared_ptr<OutgoingRun>& run);
    // A message, sent from its wire bytes when the caller laid them out
    // already (wire not empty), else encoded by PeerIO.
    void Send(const std::shared_ptr<PeerId>& id, std::shared_ptr<Messages::PeerMessage> message,
              PooledBuffer wire, int wireLength, int dataBytes,
              std::function<void(const std::shared_ptr<PeerId>&)> continuation);
    void Cleanup(const std::shared_ptr<PeerId>& id, std::string reason);

    std::weak_ptr<ClientEngine> engine_;
    std::weak_ptr<ConnectionManager> owner_;
};

} // namespace Kelvane::Client
