// What a torrent does: every TorrentManager has one current Mode, which
// answers each decoded peer message of its peers, greets each new connection,
// and runs the per-tick upkeep (Have announcements, pipeline sizing, choke
// review, keep-alives, dead-peer checks, tracker re-announce). The base class
// is a running torrent; the modes override single operations:
//
//   DownloadMode       State, ShouldConnect, HandlePeerConnected, Tick
//   InitialSeedingMode State, HandleNotInterestedMessage, HandleRequestMessage,
//                      HandleHaveMessage, HandlePeerConnected,
//                      HandlePeerDisconnected, SendBitfield, Tick
//   MetadataMode       State, CanHashCheck, HandleLtMetadataMessage,
//                      HandleExtendedHandshakeMessage, Tick; the have/bitfield,
//                      interest, allowed-fast and PEX handlers do nothing
//   HashingMode, StoppingMode, StoppedMode   State, HandlePeerConnected, Tick
//                      (StoppedMode also CanHashCheck)
//   PausedMode, ErrorMode                    State, Tick
//
// Built: DownloadMode, HashingMode, StoppingMode, StoppedMode, PausedMode and
// ErrorMode. Not built yet: InitialSeedingMode and MetadataMode (the two
// places where they would enter are marked in TorrentManager::StartOnLoop).
//
// Engine loop only. A handler that throws ends that peer's connection (the
// connection manager cleans it up with the failure's text). Sending is always
// PeerId::Enqueue; closing a peer is ConnectionManager::CleanupSocket, except
// where a mode shuts peers out: it disposes the connection, and the failed
// receive brings the clean-up. Requests are checked here (IsServableRequest)
// before anything reaches the disk.
#pragma once

#include "engine/client/TorrentEventArgs.hpp"
#include "engine/common/TorrentState.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace Kelvane::Common {
class BitField;
class Torrent;
} // namespace Kelvane::Common
namespace Kelvane::Client::Messages {
class AllowedFastMessage;
class BitfieldMessage;
class CancelMessage;
class ExtendedHandshakeMessage;
class HandshakeMessage;
class HaveAllMessage;
class HaveMessage;
class HaveNoneMessage;
class InterestedMessage;
class LTMetadata;
class MessageBundle;
class NotInterestedMessage;
class PeerExchangeMessage;
class PeerMessage;
class PieceMessage;
class PortMessage;
class RejectRequestMessage;
class RequestMessage;
class SuggestPieceMessage;
} // namespace Kelvane::Client::Messages

namespace Kelvane::Client {

class Peer;
class PeerId;
class TorrentManager;

class Mode : public std::enable_shared_from_this<Mode> {
public:
    virtual ~Mode();
    Mode(const Mode&) = delete;
    Mode& operator=(const Mode&) = delete;

    // Entry of every received message (from the connection manager): refuses
    // fast-peer messages from a peer without the fast extension and extension
    // messages from one without the extension protocol (MessageException), then
    // dispatches by type; anything unknown is a MessageException
    // "Unsupported message found: {0}".
    void HandleMessage(const std::shared_ptr<PeerId>& id,
                       const std::shared_ptr<Messages::PeerMessage>& message);

    // Whether the listen side and the connection manager may attach peers.
    bool CanAcceptConnections() const { return canAcceptConnections_; }

    // --- Virtual operations, in slot order ---
    virtual Common::TorrentState State() const = 0;
    // Asked before dialling a peer.
    virtual bool ShouldConnect(const std::shared_ptr<Peer>& peer);
    // Only the stopped and metadata modes allow a hash check.
    virtual bool CanHashCheck() const;
    virtual void HandlePeerExchangeMessage(const std::shared_ptr<PeerId>& id,
                                           const std::shared_ptr<Messages::PeerExchangeMessage>& message);
    virtual void HandleLtMetadataMessage(const std::shared_ptr<PeerId>& id,
                                         const std::shared_ptr<Messages::LTMetadata>& message);
    virtual void HandleAllowedFastMessage(const std::shared_ptr<PeerId>& id,
                                          const std::shared_ptr<Messages::AllowedFastMessage>& message);
    virtual void HandleHaveNoneMessage(const std::shared_ptr<PeerId>& id,
                                       const std::shared_ptr<Messages::HaveNoneMessage>& message);
    virtual void HandleHaveAllMessage(const std::shared_ptr<PeerId>& id,
                                      const std::shared_ptr<Messages::HaveAllMessage>& message);
    virtual void HandleInterestedMessage(const std::shared_ptr<PeerId>& id,
                                         const std::shared_ptr<Messages::InterestedMessage>& message);
    virtual void
    HandleExtendedHandshakeMessage(const std::shared_ptr<PeerId>& id,
                                   const std::shared_ptr<Messages::ExtendedHandshakeMessage>& message);
    virtual void HandleNotInterestedMessage(const std::shared_ptr<PeerId>& id,
                                            const std::shared_ptr<Messages::NotInterestedMessage>& message);
    virtual void HandleRequestMessage(const std::shared_ptr<PeerId>& id,
                                      const std::shared_ptr<Messages::RequestMessage>& message);
    virtual void HandleHaveMessage(const std::shared_ptr<PeerId>& id,
                                   const std::shared_ptr<Messages::HaveMessage>& message);
    // A connection is ready: one bundle of bitfield (or HaveAll/HaveNone),
    // extended handshake and allowed-fast messages.
    virtual void HandlePeerConnected(const std::shared_ptr<PeerId>& id, Direction direction);
    virtual void HandlePeerDisconnected(const std::shared_ptr<PeerId>& id);
    virtual void SendBitfield(const std::shared_ptr<PeerId>& id, Messages::MessageBundle& bundle);
    // Every engine tick (counter = the engine's tick count), and once with 0
    // right after the mode is installed.
    virtual void Tick(int counter);
    virtual void SetAmInterestedStatus(const std::shared_ptr<PeerId>& id, bool interesting);

    // One bundle of Have messages per connected peer for the pieces in
    // TorrentManager::FinishedPieces, which it then empties.
    void SendHaveMessagesToAll();

    // Whether a peer's request may be served from this torrent: a piece we
    // have, a length of 1 to PieceMessage::MaxBlockLength bytes (for the last
    // piece too) and a block that lies inside its piece. The numbers come
    // from the wire: nothing else stands between them and the disk.
    static bool IsServableRequest(const Common::Torrent* torrent, const Common::BitField& ours,
                                  int pieceIndex, int startOffset, int length);

    // The most SuggestPiece and AllowedFast indices kept per peer: a peer may
    // send any number of them, and each is only a hint.
    static constexpr std::size_t MaxHintedPieces = 32;

    // The class name ("DownloadMode").
    std::string ToString() const;

protected:
    // Every mode's constructor runs this first: connections accepted, and a new
    // ChokeReviewer installed in the manager.
    explicit Mode(std::weak_ptr<TorrentManager> manager);

    // Null once the manager is gone (then there is nothing left to do).
    std::shared_ptr<TorrentManager> Manager() const { return manager_.lock(); }
    void SetCanAcceptConnections(bool value) { canAcceptConnections_ = value; }
    // Whether this object is still the manager's current mode.
    bool IsCurrentMode() const;
    // Disposes the peer's connection if it still has one; its pending receive
    // then fails and the connection manager cleans the peer up.
    static void CloseConnection(const std::shared_ptr<PeerId>& id);
    // The same for every connected peer of the torrent.
    void CloseConnections();
    // Numbers the peer ids of the web seeds made by the download step.
    int webSeedCounter_ = 0;

private:
    // The download step of the tick: the inactive-peer check (at most every
    // 5 s), then the choke review.
    void DownloadStep(TorrentManager& manager);
    // Each web seed of the torrent becomes a connected peer, once per loaded
    // torrent, when the torrent has run a minute and is slow, or has no peer.
    void AddWebSeeds(TorrentManager& manager);
    // With the torrent at its connection limit, closes the one peer that has
    // been least useful for longer than TorrentSettings::InactivityTime.
    void CheckInactivePeers(TorrentManager& manager);
    void RunChokeReview(TorrentManager& manager);
    // The tick's last step: send queues restarted, keep-alives, silent peers
    // closed, the regular tracker announce.
    void PostTick(TorrentManager& manager);

    // The messages every mode handles alike.
    void HandleBitfieldMessage(const std::shared_ptr<PeerId>& id,
                               const std::shared_ptr<Messages::BitfieldMessage>& message);
    void HandleCancelMessage(const std::shared_ptr<PeerId>& id,
                             const std::shared_ptr<Messages::CancelMessage>& message);
    void HandleChokeMessage(const std::shared_ptr<PeerId>& id);
    void HandleUnchokeMessage(const std::shared_ptr<PeerId>& id);
    void HandleKeepAliveMessage(const std::shared_ptr<PeerId>& id);
    void HandlePieceMessage(const std::shared_ptr<PeerId>& id,
                            const std::shared_ptr<Messages::PieceMessage>& message);
    void HandlePortMessage(const std::shared_ptr<PeerId>& id,
                           const std::shared_ptr<Messages::PortMessage>& message);
    void HandleRejectRequestMessage(const std::shared_ptr<PeerId>& id,
                                    const std::shared_ptr<Messages::RejectRequestMessage>& message);
    void HandleSuggestPieceMessage(const std::shared_ptr<PeerId>& id,
                                   const std::shared_ptr<Messages::SuggestPieceMessage>& message);
    // The handshake check: protocol, info hash, peer id, client, capabilities
    // and the allowed-fast set.
    void HandleHandshakeMessage(const std::shared_ptr<PeerId>& id,
                                const std::shared_ptr<Messages::HandshakeMessage>& message);

    std::weak_ptr<TorrentManager> manager_;
    bool canAcceptConnections_ = true;
};

} // namespace Kelvane::Client
