// The data of the engine's and the torrents' events. Engine and torrent events
// are raised on the event strand of the worker pool (ThreadPool::PostEvent),
// never on the engine loop, so each record holds what its handlers need and
// nothing a handler could use to touch loop state unguarded: handlers that
// want to act on the torrent queue that work on the engine loop.
#pragma once

#include "engine/client/picking/Block.hpp"
#include "engine/common/TorrentState.hpp"
#include "platform/Exceptions.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace Kelvane::Client::Messages {
class PeerMessage;
}

namespace Kelvane::Client {

class Peer;
class PeerId;
class Piece;
class TorrentManager;

// Who opened a connection, or which way a message went.
enum class Direction : std::int32_t {
    None = 0,
    Incoming = 1,
    Outgoing = 2,
};

// After every engine tick; carries nothing.
struct EngineStatsEventArgs {};

class TorrentEventArgs {
public:
    explicit TorrentEventArgs(std::shared_ptr<Kelvane::Client::TorrentManager> manager)
        : manager_(std::move(manager)) {}
    virtual ~TorrentEventArgs() = default;

    const std::shared_ptr<Kelvane::Client::TorrentManager>& TorrentManager() const { return manager_; }

private:
    std::shared_ptr<Kelvane::Client::TorrentManager> manager_;
};

// The mode changed (or a downloading torrent started seeding).
class TorrentStateChangedEventArgs : public TorrentEventArgs {
public:
    TorrentStateChangedEventArgs(std::shared_ptr<Kelvane::Client::TorrentManager> manager,
                                 Common::TorrentState oldState, Common::TorrentState newState)
        : TorrentEventArgs(std::move(manager)), oldState_(oldState), newState_(newState) {}

    Common::TorrentState OldState() const { return oldState_; }
    Common::TorrentState NewState() const { return newState_; }

private:
    Common::TorrentState oldState_;
    Common::TorrentState newState_;
};

// A piece was hashed (by a hash check, a finished download or fast resume).
class PieceHashedEventArgs : public TorrentEventArgs {
public:
    PieceHashedEventArgs(std::shared_ptr<Kelvane::Client::TorrentManager> manager, int pieceIndex,
                         bool hashPassed)
        : TorrentEventArgs(std::move(manager)), pieceIndex_(pieceIndex), hashPassed_(hashPassed) {}

    int PieceIndex() const { return pieceIndex_; }
    bool HashPassed() const { return hashPassed_; }

private:
    int pieceIndex_;
    bool hashPassed_;
};

// Peers delivered by one source for one torrent: how many were new, how many came.
// Each source has its subclass (trackers: Tracker::TrackerPeersAddedEventArgs).
class PeersAddedEventArgs : public TorrentEventArgs {
public:
    PeersAddedEventArgs(std::shared_ptr<Kelvane::Client::TorrentManager> manager, int newPeers,
                        int existingPeers)
        : TorrentEventArgs(std::move(manager)), newPeers_(newPeers), existingPeers_(existingPeers) {}

    int NewPeers() const { return newPeers_; }
    int ExistingPeers() const { return existingPeers_; }

private:
    int newPeers_;
    int existingPeers_;
};

class DhtPeersAddedEventArgs : public PeersAddedEventArgs {
public:
    using PeersAddedEventArgs::PeersAddedEventArgs;
};

class LocalPeersAddedEventArgs : public PeersAddedEventArgs {
public:
    using PeersAddedEventArgs::PeersAddedEventArgs;
};

class PeerExchangePeersAddedEventArgs : public PeersAddedEventArgs {
public:
    // A null id is an ArgumentNullException "id".
    PeerExchangePeersAddedEventArgs(std::shared_ptr<Kelvane::Client::TorrentManager> manager, int newPeers,
                                    int existingPeers, std::shared_ptr<PeerId> id)
        : PeersAddedEventArgs(std::move(manager), newPeers, existingPeers), id_(std::move(id)) {
        if (!id_)
            throw Platform::ArgumentNullException("id");
    }

    const std::shared_ptr<PeerId>& Id() const { return id_; }

private:
    std::shared_ptr<PeerId> id_;
};

// A connection of the torrent came up or went down; the message says why.
class PeerConnectionEventArgs : public TorrentEventArgs {
public:
    PeerConnectionEventArgs(std::shared_ptr<Kelvane::Client::TorrentManager> manager,
                            std::shared_ptr<PeerId> id, Kelvane::Client::Direction direction,
                            std::string message = {})
        : TorrentEventArgs(std::move(manager)), id_(std::move(id)), direction_(direction),
          message_(std::move(message)) {}

    const std::shared_ptr<PeerId>& PeerID() const { return id_; }
    Kelvane::Client::Direction Direction() const { return direction_; }
    const std::string& Message() const { return message_; }

private:
    std::shared_ptr<PeerId> id_;
    Kelvane::Client::Direction direction_;
    std::string message_;
};

// A connection could not be made or accepted.
class PeerConnectionFailedEventArgs : public TorrentEventArgs {
public:
    PeerConnectionFailedEventArgs(std::shared_ptr<Kelvane::Client::TorrentManager> manager,
                                  std::shared_ptr<Kelvane::Client::Peer> peer,
                                  Kelvane::Client::Direction direction, std::string message)
        : TorrentEventArgs(std::move(manager)), peer_(std::move(peer)), direction_(direction),
          message_(std::move(message)) {}

    const std::shared_ptr<Kelvane::Client::Peer>& Peer() const { return peer_; }
    Kelvane::Client::Direction Direction() const { return direction_; }
    const std::string& Message() const { return message_; }

private:
    std::shared_ptr<Kelvane::Client::Peer> peer_;
    Kelvane::Client::Direction direction_;
    std::string message_;
};

// One message received from or sent to a peer (a bundle is reported member by member).
class PeerMessageEventArgs : public TorrentEventArgs {
public:
    PeerMessageEventArgs(std::shared_ptr<Kelvane::Client::TorrentManager> manager,
                         std::shared_ptr<Messages::PeerMessage> message, Kelvane::Client::Direction direction,
                         std::shared_ptr<PeerId> id)
        : TorrentEventArgs(std::move(manager)), message_(std::move(message)), direction_(direction),
          id_(std::move(id)) {}

    const std::shared_ptr<Messages::PeerMessage>& Message() const { return message_; }
    Kelvane::Client::Direction Direction() const { return direction_; }
    const std::shared_ptr<PeerId>& ID() const { return id_; }
    // "Peer: {uri}; Direction: {Outgoing}; Message: {message text}".
    std::string ToString() const;

private:
    std::shared_ptr<Messages::PeerMessage> message_;
    Kelvane::Client::Direction direction_;
    std::shared_ptr<PeerId> id_;
};

// A block arrived and was accepted.
class BlockEventArgs : public TorrentEventArgs {
public:
    BlockEventArgs(std::shared_ptr<Kelvane::Client::TorrentManager> manager, Kelvane::Client::Block block,
                   std::shared_ptr<Kelvane::Client::Piece> piece, std::shared_ptr<PeerId> id)
        : TorrentEventArgs(std::move(manager)), block_(std::move(block)), piece_(std::move(piece)),
          id_(std::move(id)) {}

    const Kelvane::Client::Block& Block() const { return block_; }
    const std::shared_ptr<Kelvane::Client::Piece>& Piece() const { return piece_; }
    const std::shared_ptr<PeerId>& ID() const { return id_; }

    // Same piece index, equal peers and equal blocks.
    bool operator==(const BlockEventArgs& other) const;
    std::size_t GetHashCode() const { return block_.GetHashCode(); }

private:
    Kelvane::Client::Block block_;
    std::shared_ptr<Kelvane::Client::Piece> piece_;
    std::shared_ptr<PeerId> id_;
};

// Asked before an address is dialled or an accepted connection is read from;
// a handler sets BanPeer to refuse it. Raised synchronously.
struct AttemptConnectionEventArgs {
    explicit AttemptConnectionEventArgs(std::shared_ptr<Kelvane::Client::Peer> peer)
        : Peer(std::move(peer)) {}

    std::shared_ptr<Kelvane::Client::Peer> Peer;
    bool BanPeer = false;
};

} // namespace Kelvane::Client
