/*
 * Tests a peer's handshake against its torrent and records on the peer what it announced. A wrong
 * protocol, a foreign info hash or our own peer id leaves by exception, before the client software
 * and extension flags are stored. Those flags then decide whether a list of fast pieces is derived
 * from the connection's address and the info hash.
 */
#include "engine/client/HandshakeValidation.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/connections/IConnection.hpp"
#include "engine/client/messages/HandshakeMessage.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/Software.hpp"
#include "engine/client/runtime/ClientIdentity.hpp"
#include "engine/client/runtime/Logger.hpp"
#include "engine/common/Exceptions.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/HashAlgorithm.hpp"
#include "platform/HashAlgorithmFactory.hpp"

#include <algorithm>
#include <array>

namespace Kelvane::Client {

void HandshakeValidation::Check(PeerId& id, const Messages::HandshakeMessage& message) {
    const auto* connection = id.Connection.get();
    if (message.ProtocolString != ClientIdentity::ProtocolName) {
        Logger::Log(connection, "HandShake.Handle - Invalid protocol in handshake: {0}",
                    message.ProtocolString);
        throw Common::ProtocolException("Invalid protocol string");
    }

    // A peer may be known by address alone; it then takes the id it announces, and the mismatch
    // test further down finds nothing.
    if (id.Peer->PeerId.empty())
        id.Peer->PeerId = message.PeerId;

    auto manager = id.TorrentManager();
    if (!manager || manager->InfoHash() != message.InfoHash) {
        Logger::Log(connection, "HandShake.Handle - Invalid infohash");
        throw Common::TorrentException("Invalid infohash. Not tracking this torrent");
    }

    // A tracker or the DHT may hand us our own address; talking to ourselves
    // would only waste a connection slot and confuse the piece accounting.
    if (auto engine = id.Engine(); engine && !message.PeerId.empty() && message.PeerId == engine->PeerId())
        throw Common::ProtocolException("Refused a connection to ourselves");

    // A differing id is logged but doesn't end the connection: the announced one replaces the one
    // we held.
    if (id.Peer->PeerId != message.PeerId) {
        id.Peer->PeerId = message.PeerId;
        Logger::Log(connection, "HandShake.Handle - Invalid peerid");
    }

    id.SetClientApp(Software(message.PeerId));
    id.SetSupportsFastPeer(message.SupportsFastPeer);
    id.SetSupportsLTMessages(message.SupportsExtendedMessaging);

    // The flag must be set before this test. The piece count comes from the torrent and the seed
    // from the connection, so without either the list stays as it was.
    if (id.SupportsFastPeer() && manager->Torrent() && connection) {
        const int pieceCount = manager->Torrent()->Pieces().Count();
        id.AmAllowedFastPieces = AllowedFast(connection->AddressBytes(), manager->InfoHash(),
                                             std::min(AllowedFastPieceCount, pieceCount), pieceCount);
    }
}

std::vector<int> HandshakeValidation::AllowedFast(std::span<const std::uint8_t> addressBytes,
                                                  const Common::InfoHash& infoHash, int k, int pieceCount) {
    std::vector<int> result;
    // Only as many distinct indices exist as there are pieces: asking for
    // more would hash for ever.
    k = std::min(k, pieceCount);
    // This also catches a piece count of zero, which would otherwise be the divisor of the modulo
    // below.
    if (k <= 0)
        return result;
    result.reserve(static_cast<std::size_t>(k));

    std::array<std::uint8_t, 24> seed{};
    if (addressBytes.size() == 4)
        std::copy_n(addressBytes.begin(), 3, seed.begin());
    std::copy(infoHash.Bytes().begin(), infoHash.Bytes().end(), seed.begin() + 4);

    auto sha1 = Platform::HashAlgorithmFactory::CreateSHA1();
    std::array<std::uint8_t, 20> digest{};
    std::array<std::uint8_t, 20> previous{};
    std::span<const std::uint8_t> input(seed);
    const auto count = static_cast<std::uint32_t>(pieceCount);
    while (static_cast<int>(result.size()) < k) {
        sha1->ComputeHash(input, digest);
        previous = digest;
        input = previous;
        // Each digest yields five candidates, and later rounds hash the previous digest. Without
        // duplicates, k = 7 takes five from the first and two from the second.
        for (std::size_t i = 0; i < digest.size() && static_cast<int>(result.size()) < k; i += 4) {
            // Read as big-endian on every host: bytes 0, 0, 1, 2 give 258, which with 100 pieces
            // is index 58.
            const std::uint32_t word = static_cast<std::uint32_t>(digest[i]) << 24 |
                                       static_cast<std::uint32_t>(digest[i + 1]) << 16 |
                                       static_cast<std::uint32_t>(digest[i + 2]) << 8 | digest[i + 3];
            const int index = static_cast<int>(word % count);
            if (std::find(result.begin(), result.end(), index) == result.end())
                result.push_back(index);
        }
    }
    return result;
}

} // namespace Kelvane::Client
