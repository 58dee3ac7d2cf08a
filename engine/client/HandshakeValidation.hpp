// The check every received BitTorrent handshake passes before its connection
// may go on, and the allowed-fast set of the fast extension: the pieces a
// peer may request from us even while we choke it, derived from its address
// and the info hash so that every client computes the same set.
//
// The torrent's mode runs Check when a handshake arrives (Mode::HandleMessage);
// a failure throws and the caller closes the connection. Engine loop only.
#pragma once

#include "engine/common/InfoHash.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace Kelvane::Client::Messages {
class HandshakeMessage;
}

namespace Kelvane::Client {

class PeerId;

class HandshakeValidation {
public:
    // The size of the allowed-fast set (smaller for torrents of fewer pieces).
    static constexpr int AllowedFastPieceCount = 10;

    // In this order: the protocol string must be "BitTorrent protocol"
    // (ProtocolException "Invalid protocol string"); an unknown peer id is
    // taken from the message; the info hash must be the torrent's
    // (TorrentException "Invalid infohash. Not tracking this torrent"); our
    // own peer id is refused (ProtocolException "Refused a connection to
    // ourselves"); a differing peer id is replaced by the message's. Then the
    // client, the fast-peer and extension flags and, for a fast peer of a
    // torrent with metadata, the allowed-fast set are recorded on the peer.
    static void Check(PeerId& id, const Messages::HandshakeMessage& message);

    // The first k distinct indices of the published algorithm: the address
    // masked to its /24, then the info hash, hashed over and over with SHA-1,
    // each digest read as five big-endian words modulo the piece count. k is
    // capped at the piece count; none for a torrent without pieces. Address
    // bytes other than four (IPv6, web seeds) count as 0.0.0.0.
    static std::vector<int> AllowedFast(std::span<const std::uint8_t> addressBytes,
                                        const Common::InfoHash& infoHash, int k, int pieceCount);

    HandshakeValidation() = delete;
};

} // namespace Kelvane::Client
