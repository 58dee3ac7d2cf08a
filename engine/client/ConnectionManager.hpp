// Turns known peer addresses into working connections and keeps them running:
// each engine tick it dials within the global connection and half-open limits;
// it completes connects, runs the encryption negotiation and the handshake of
// outgoing peers, accepts incoming peers the listen manager has handshaken,
// keeps one receive stream per peer whose messages it hands to the torrent's
// mode in order, drains each peer's send queue through its SendPipeline (one
// send at a time, each carrying the run queued when it starts), and cleans up every
// connection that ends. One per ClientEngine.
//
// Engine loop only: every network and disk completion is posted back to the
// loop before it touches a peer. A peer's piece data is read from disk without
// blocking the loop: the reads go to the disk loop and the last completion
// posts the send back; ProcessingQueue stays set meanwhile, so one send per
// peer is in flight and the order holds.
//
// Failures never escape: each step ends in CleanupSocket with a reason text
// ("Could not receive a message", "Handshaking failed", "Too many
// connections", ...), or, before a peer joins a torrent, in disposing the
// connection.
#pragma once

#include "engine/client/TorrentEventArgs.hpp"
#include "engine/client/encryption/EncryptionTypes.hpp"
#include "engine/client/peers/ISendQueue.hpp"
#include "engine/client/runtime/PooledBuffer.hpp"
#include "platform/Event.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Kelvane::Client::Connections {
class AsyncResult;
class IConnection;
} // namespace Kelvane::Client::Connections
namespace Kelvane::Client::Messages {
class HandshakeMessage;
class PeerMessage;
class PieceMessage;
} // namespace Kelvane::Client::Messages

namespace Kelvane::Client {

class ClientEngine;
class Peer;
class PeerId;
class PeerManager;
class SendPipeline;
class TorrentManager;

class ConnectionManager : public ISendQueue, public std::enable_shared_from_this<ConnectionManager> {
public:
    // Bytes of rate per unit of a limiter's budget (RateLimiter::ChunkLength).
    static constexpr int ChunkLength = 2160;

    explicit ConnectionManager(std::weak_ptr<ClientEngine> engine);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Raised synchronously before a peer is dialled or an accepted connection
    // is read from; a handler that sets BanPeer refuses it.
    Platform::Event<AttemptConnectionEventArgs&> BanPeer;
    // Every message received or sent, raised on the event strand.
    Platform::Event<const PeerMessageEventArgs&> PeerMessageTransferred;

    // Starts at most one connect per torrent (not for a seeding torrent, one
    // at its MaxConnections or one whose mode takes no connections), within
    // EngineSettings::GlobalMaxConnections and MaxHalfOpenConnections (tested
    // once per call), in turn from the torrent after the last one served. The
    // candidate is the first available peer the mode wants and no BanPeer
    // handler refuses; busy peers whose back-off has passed rejoin the
    // available ones first (Peer::RetryDelay). Called by the engine tick and
    // after each connect.
    void TryConnect();
    // Connected peers over every registered torrent (any thread: counted on the loop).
    int OpenConnections() const;
    // False when nobody handles BanPeer; else what the handlers decided.
    bool ShouldBanPeer(const std::shared_ptr<Peer>& peer);
    // Drops the connects in flight of a stopping torrent (their completions
    // then only dispose the connection).
    void CancelPendingConnects(const std::shared_ptr<TorrentManager>& manager);

    // A new outgoing connection: encryption, then our handshake, then theirs.
    void ProcessFreshConnection(const std::shared_ptr<PeerId>& id);
    // Our handshake reached an incoming peer (or did not): final acceptance
    // ("Connection was not accepted" past the global or the torrent's limit,
    // or for our own peer id), then the torrent's HandlePeerConnected and the
    // receive loop.
    void IncomingConnectionAccepted(bool succeeded, const std::shared_ptr<PeerId>& id);
    // Receives messages from the peer for as long as it is connected (its
    // ReceiveStream), each handed to the torrent's current mode (also used
    // for web seeds). Once per connection.
    void StartReceiveLoop(const std::shared_ptr<PeerId>& id);

    // Sends what the peer has queued (up to 128 KiB, in order, as one send;
    // under an upload limit at most one block), or marks its queue idle:
    // the send pipeline's (SendPipeline.hpp), one per connection manager.
    void ProcessQueue(const std::shared_ptr<PeerId>& id) override;
    // Records the continuation and the message on the peer and sends it
    // (piece messages under the torrent's upload limiter), through the pipeline.
    void SendMessage(const std::shared_ptr<PeerId>& id, std::shared_ptr<Messages::PeerMessage> message,
                     std::function<void(const std::shared_ptr<PeerId>&)> continuation);
    // Queues the clean-up of the peer's connection on the engine loop and
    // returns at once: picker requests cancelled, connection disposed, peer
    // out of the torrent's lists, its address offered again when it may be
    // dialled again (outgoing, not marked inactive, cleaned up fewer than 5
    // times; a dial that failed before the handshakes went through counts as
    // a failed attempt instead), then the mode's HandlePeerDisconnected and the torrent's
    // PeerDisconnected with the reason. Idempotent: a peer whose connection is
    // already gone is left alone.
    void CleanupSocket(const std::shared_ptr<PeerId>& id, std::string reason);

    // One event per message (a bundle is reported member by member), on the event strand.
    void RaisePeerMessageTransferred(const PeerMessageEventArgs& args);

private:
    struct AsyncConnectState;

    void ConnectToPeer(const std::shared_ptr<TorrentManager>& manager, const std::shared_ptr<Peer>& peer);
    void EndCreateConnection(bool succeeded, const std::shared_ptr<AsyncConnectState>& state);
    void EndCheckEncryption(const std::shared_ptr<PeerId>& id,
                            const std::shared_ptr<Connections::AsyncResult>& result);
    void HandshakeSent(const std::shared_ptr<PeerId>& id);
    void HandshakeReceived(bool succeeded, const std::shared_ptr<Messages::HandshakeMessage>& message,
                           const std::shared_ptr<PeerId>& id);
    // Handles every message the peer's stream holds, in order.
    void MessagesReceived(const std::shared_ptr<PeerId>& id);
    // One message to the mode; false when the peer is being cleaned up.
    bool MessageReceived(bool succeeded, const std::shared_ptr<Messages::PeerMessage>& message,
                         const std::shared_ptr<PeerId>& id);
    void Cleanup(const std::shared_ptr<PeerId>& id, const std::string& reason);
    // An outgoing connection that ended before both handshakes went through:
    // one failed attempt; the peer is dialled again at once with the other
    // encryption, or after its back-off, or no more once it has failed too often.
    void RequeueFailedDial(PeerManager& peers, const std::shared_ptr<PeerId>& id,
                           Encryption::EncryptionTypes engineAllows);
    // The send pipeline, made on first use (it needs this object shared).
    SendPipeline& Sender();

    std::weak_ptr<ClientEngine> engine_;
    std::shared_ptr<SendPipeline> sender_;
    std::vector<std::shared_ptr<AsyncConnectState>> pendingConnects_;
    std::size_t nextTorrentIndex_ = 0;
};

} // namespace Kelvane::Client
