/*
 * Turns a UDP tracker's announce answer into fields and peers, and back into bytes. Both
 * directions share one layout: five 32-bit integers in the first 20 bytes, then 6 bytes per peer.
 * Decode replaces what the message held, while Encode compares its count with ByteLength.
 */
#include "engine/client/tracker/AnnounceResponseMessage.hpp"

#include "engine/client/peers/Peer.hpp"
#include "engine/common/Exceptions.hpp"

namespace Kelvane::Client::Messages::UdpTracker {

AnnounceResponseMessage::AnnounceResponseMessage(std::int32_t transactionId, std::int32_t interval,
                                                 std::int32_t leechers, std::int32_t seeders,
                                                 std::vector<std::shared_ptr<Peer>> peers)
    : UdpTrackerMessage(1, transactionId), interval_(interval), leechers_(leechers), seeders_(seeders),
      peers_(std::move(peers)) {}

void AnnounceResponseMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    // The five fixed integers take the first 20 bytes, so a shorter answer is refused before any
    // read.
    if (length < 20)
        throw Common::MessageException("Couldn't decode the tracker response");
    SetAction(ReadInt(buffer, offset));
    CheckAction(1);
    SetTransactionId(ReadInt(buffer, offset + 4));
    interval_ = ReadInt(buffer, offset + 8);
    leechers_ = ReadInt(buffer, offset + 12);
    seeders_ = ReadInt(buffer, offset + 16);
    // Integer division drops a partial record: length 45 leaves 25 bytes, which is 4 peers, and
    // the last byte is ignored.
    const int records = std::min((length - 20) / 6, MaxPeers);
    peers_ = Peer::DecodeCompact(Slice(buffer, offset + 20, records * 6));
}

int AnnounceResponseMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    int written = Write(buffer, offset, Action());
    written += Write(buffer, offset + written, TransactionId());
    written += Write(buffer, offset + written, interval_);
    written += Write(buffer, offset + written, leechers_);
    written += Write(buffer, offset + written, seeders_);
    for (const auto& peer : peers_) {
        peer->WriteCompact(buffer, offset + written);
        written += 6;
    }
    // Two peers must give 20 + 12 = 32 bytes. The check follows the writes, so the buffer is
    // already filled when it throws.
    if (written != ByteLength())
        throw Common::MessageException("Message encoded incorrectly. Incorrect number of bytes written");
    return written;
}

} // namespace Kelvane::Client::Messages::UdpTracker
