// One live connection to a peer for one torrent, with everything the modes,
// the picker, the choke review and the send queue keep per connection. Made
// when a connection is opened or accepted, finished by ConnectionManager's
// clean-up (which clears Connection), then dropped. Touched on the engine loop
// only; network completions reach it through posts to that loop.
//
// Fields are plain members; the properties below are accessors of the same
// values. Two PeerIds are equal when their Peers are (see Peer).
#pragma once

#include "engine/client/messages/ExtensionMessage.hpp"
#include "engine/client/peers/Software.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kelvane::Common {
class BitField;
}
namespace Kelvane::Platform {
class Uri;
}
namespace Kelvane::Client::Connections {
class IConnection;
}
namespace Kelvane::Client::Encryption {
class IEncryption;
}
namespace Kelvane::Client::Messages {
class PeerMessage;
class PieceMessage;
} // namespace Kelvane::Client::Messages

namespace Kelvane::Client {

class ClientEngine;
class ISendQueue;
class ConnectionMonitor;
class Peer;
class PeerExchangeManager;
struct OutgoingRun;
class ReceiveStream;
class TorrentManager;

class PeerId : public std::enable_shared_from_this<PeerId> {
public:
    using Clock = std::chrono::steady_clock;
    // What runs when the message being sent has gone out (on the engine loop).
    using MessageSentContinuation = std::function<void(const std::shared_ptr<PeerId>& id)>;

    // Chokes and is choked, interested in neither direction, pipeline 2, 50
    // supported requests, plain encryption both ways, a monitor of period 12;
    // then SetTorrentManager(manager). A null peer is an ArgumentNullException "peer".
    PeerId(std::shared_ptr<Kelvane::Client::Peer> peer,
           std::shared_ptr<Kelvane::Client::TorrentManager> manager);
    ~PeerId();
    PeerId(const PeerId&) = delete;
    PeerId& operator=(const PeerId&) = delete;

    // --- Choke review (ChokeReviewer) ---
    std::optional<Clock::time_point> LastUnchoked;
    std::int64_t BytesDownloadedAtLastReview = 0;
    std::int64_t BytesUploadedAtLastReview = 0;
    double LastReviewDownloadRate = 0;
    double LastReviewUploadRate = 0;
    bool FirstReviewPeriod = false;

    // --- Timing ---
    Clock::time_point LastBlockReceived;   // now at construction
    Clock::time_point WhenConnected{};     // set when the connection is opened or accepted
    Clock::time_point LastMessageReceived; // now at construction
    Clock::time_point LastMessageSent;     // now at construction

    // --- Requests both ways ---
    int AmRequestingPiecesCount = 0; // our requests outstanding at the peer
    int IsRequestingPiecesCount = 0; // its requests we are serving (piece messages queued)
    // Accepted requests not yet queued for sending.
    std::vector<std::shared_ptr<Messages::PieceMessage>> PieceReads;
    // Pieces the peer may fetch from us while choked (10, from the handshake check).
    std::vector<int> AmAllowedFastPieces;
    // Pieces the peer lets us fetch while it chokes us.
    std::vector<int> IsAllowedFastPieces;
    std::vector<int> SuggestedPieces;
    int HaveMessagesReceived = 0;

    // --- Transport ---
    // Null once closed (IsConnected). Disposed only by the clean-up or a failed connect.
    std::shared_ptr<Connections::IConnection> Connection;
    std::shared_ptr<Encryption::IEncryption> Decryptor;
    std::shared_ptr<Encryption::IEncryption> Encryptor;
    // The incoming messages, framed on the I/O pool (ConnectionManager::StartReceiveLoop).
    std::shared_ptr<Kelvane::Client::ReceiveStream> Receiver;
    // Outgoing messages, first in first out; one send (of one message or a
    // run of them) is in flight at a time, and the next run may be read
    // meanwhile (ConnectionManager::ProcessQueue).
    std::deque<std::shared_ptr<Messages::PeerMessage>> SendQueue;
    bool SendInFlight = false;
    std::shared_ptr<Kelvane::Client::OutgoingRun> NextRun;
    std::shared_ptr<Messages::PeerMessage> CurrentlySendingMessage;
    MessageSentContinuation MessageSentCallback;
    std::shared_ptr<Kelvane::Client::ConnectionMonitor> Monitor;

    // --- Outgoing set-up ---
    // From the connect until both handshakes have gone through: an end
    // before that is a failed attempt to reach the peer (its back-off
    // applies), not the end of a connection.
    bool AwaitingHandshake = false;
    // Whether the dial offered encryption, from the end of its encryption
    // step until the peer's handshake arrives: a dial that ends meanwhile
    // went unanswered with that method.
    std::optional<bool> UnansweredOffer;

    // --- The other side ---
    std::shared_ptr<Kelvane::Client::Peer> Peer;
    std::vector<Messages::ExtensionSupport> ExtensionSupports;                 // from its extended handshake
    std::shared_ptr<Kelvane::Client::PeerExchangeManager> PeerExchangeManager; // peers that speak ut_pex
    std::uint16_t Port = 0;                                                    // DHT port from a Port message

    // --- Properties ---
    bool AmChoking() const { return amChoking_; }
    void SetAmChoking(bool value) { amChoking_ = value; }
    bool AmInterested() const { return amInterested_; }
    void SetAmInterested(bool value) { amInterested_ = value; }
    bool IsChoking() const { return isChoking_; }
    void SetIsChoking(bool value) { isChoking_ = value; }
    bool IsInterested() const { return isInterested_; }
    void SetIsInterested(bool value) { isInterested_ = value; }
    int MaxPendingRequests() const { return maxPendingRequests_; }
    void SetMaxPendingRequests(int value) { maxPendingRequests_ = value; }
    int MaxSupportedPendingRequests() const { return maxSupportedPendingRequests_; }
    void SetMaxSupportedPendingRequests(int value) { maxSupportedPendingRequests_ = value; }

    // The request pipeline. Each block the peer delivers widens it by one, so
    // while blocks keep coming it doubles every round trip, whatever the
    // peer's rhythm (a client that answers in pulses is a round trip of one
    // pulse). It stops at the ceiling: what the peer supports ("reqq", less one), and
    // no more than it delivers in about two seconds (four times the blocks of
    // the busier of the last two ticks): bandwidth times latency, so requests
    // wait there two seconds at most and a slow peer holds few blocks. A tick
    // that finds the pipeline above the ceiling narrows it; a stall halves
    // the ceiling per tick. Before any tick has seen the peer, the ceiling is
    // MinRequestCeiling.
    // One request is kept below the peer's "reqq": Transmission takes only
    // reqq - 1 and rejects the request that fills its queue, sending the
    // reject up to ten seconds later, so the block would wait that long (at
    // the end of a download, the whole download waits for it).
    static constexpr int MinRequestCeiling = 64;
    int RequestCeiling() const { return std::min(maxSupportedPendingRequests_ - 1, deliveryCeiling_); }
    // An accepted block (PieceManager::PieceDataReceived).
    void BlockDelivered();
    // Once per engine tick (Mode::Tick): the delivery since the previous call
    // sets the ceiling, and the pipeline is kept within it (at least 2).
    void SizePipeline();
    int PiecesSent() const { return piecesSent_; }
    void SetPiecesSent(int value) { piecesSent_ = value; }
    int PiecesReceived() const { return piecesReceived_; }
    void SetPiecesReceived(int value) { piecesReceived_ = value; }
    // A send is in progress or being started (a piece's disk read counts).
    bool ProcessingQueue() const { return processingQueue_; }
    void SetProcessingQueue(bool value) { processingQueue_ = value; }
    bool SupportsFastPeer() const { return supportsFastPeer_; }
    void SetSupportsFastPeer(bool value) { supportsFastPeer_ = value; }
    bool SupportsLTMessages() const { return supportsLTMessages_; }
    void SetSupportsLTMessages(bool value) { supportsLTMessages_ = value; }
    // The peer's pieces; null until the torrent's piece count is known.
    const std::shared_ptr<Common::BitField>& BitField() const { return bitField_; }
    void SetBitField(std::shared_ptr<Common::BitField> value) { bitField_ = std::move(value); }
    const Kelvane::Client::Software& ClientApp() const { return clientApp_; }
    void SetClientApp(Kelvane::Client::Software value) { clientApp_ = std::move(value); }

    std::shared_ptr<Kelvane::Client::TorrentManager> TorrentManager() const { return manager_.lock(); }
    // Stores the manager; a manager also gives the engine and, when its
    // metadata is known, a new all-false BitField of its piece count.
    void SetTorrentManager(std::shared_ptr<Kelvane::Client::TorrentManager> manager);
    std::shared_ptr<ClientEngine> Engine() const { return engine_.lock(); }
    // Who starts this peer's sends; the connection manager sets itself when it
    // adopts the connection. Until then Enqueue only queues.
    void SetSendQueue(std::weak_ptr<ISendQueue> queue) { sendQueue_ = std::move(queue); }

    // --- Derived ---
    const std::string& PeerID() const;
    const Platform::Uri& Uri() const;
    bool IsConnected() const { return Connection != nullptr; }
    // All bits of BitField when there is one, else the Peer's own flag (web seeds).
    bool IsSeeder() const;

    // --- Sending ---
    // Appends; when no send is in progress, starts one (ISendQueue::ProcessQueue)
    // once the current engine-loop task is done, so that the messages queued
    // with this one leave together.
    void Enqueue(std::shared_ptr<Messages::PeerMessage> message);
    // Places a message at index (choke and unchoke go to the front). An empty
    // queue, or an index at or past its end, is Enqueue; otherwise the message
    // is inserted without starting a send. A negative index is an ArgumentException.
    void InsertMessage(std::shared_ptr<Messages::PeerMessage> message, int index);

    bool Equals(const PeerId& other) const;
    bool operator==(const PeerId& other) const { return Equals(other); }
    // The hash of the peer's URI.
    std::size_t GetHashCode() const;
    // The peer's URI text.
    std::string ToString() const;

private:
    std::weak_ptr<Kelvane::Client::TorrentManager> manager_;
    std::weak_ptr<ClientEngine> engine_;
    std::weak_ptr<ISendQueue> sendQueue_;
    std::shared_ptr<Common::BitField> bitField_;
    Kelvane::Client::Software clientApp_;
    bool amChoking_ = true;
    bool amInterested_ = false;
    bool isChoking_ = true;
    bool isInterested_ = false;
    int maxPendingRequests_ = 2;
    int maxSupportedPendingRequests_ = 50;
    int deliveryCeiling_ = MinRequestCeiling;
    int blocksThisTick_ = 0; // accepted since the last SizePipeline
    int blocksLastTick_ = 0; // in the tick before
    int piecesSent_ = 0;
    int piecesReceived_ = 0;
    bool processingQueue_ = false;
    bool supportsFastPeer_ = false;
    bool supportsLTMessages_ = false;
};

} // namespace Kelvane::Client
