/*
 * Converts an announce between its fields and a fixed 98-byte layout. The constructor fills the
 * fields from a request, Encode writes them one after another, and Decode reads them back from
 * fixed offsets. Both directions must agree on field order and widths, so a change to one needs
 * the same change in the other.
 */
#include "engine/client/tracker/AnnounceMessage.hpp"

#include "engine/common/Exceptions.hpp"

#include <algorithm>

namespace Kelvane::Client::Messages::UdpTracker {

using Client::Tracker::TorrentEvent;

AnnounceMessage::AnnounceMessage(std::int32_t transactionId, std::int64_t connectionId,
                                 const Client::Tracker::AnnounceRequest& request, std::int32_t key)
    : UdpTrackerMessage(1, transactionId), connectionId_(connectionId), downloaded_(request.BytesDownloaded),
      left_(request.BytesLeft), uploaded_(request.BytesUploaded), event_(EventNumber(request.ClientEvent)),
      key_(key), port_(static_cast<std::uint16_t>(request.Port)) {
    std::copy(request.InfoHash.Hash().begin(), request.InfoHash.Hash().end(), infoHash_.begin());
    // One byte per character, exactly 20 of them on the wire.
    peerId_ = request.ClientPeerId.substr(0, 20);
    // Pads a shorter id with zero bytes, since Encode writes the string at its own length and the
    // fields after it would otherwise shift.
    peerId_.resize(20, '\0');
}

std::int32_t AnnounceMessage::EventNumber(TorrentEvent clientEvent) {
    switch (clientEvent) {
    case TorrentEvent::Completed:
        return 1;
    case TorrentEvent::Started:
        return 2;
    case TorrentEvent::Stopped:
        return 3;
    case TorrentEvent::None:
        break;
    }
    return 0;
}

void AnnounceMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    // The last field, the two-byte port, starts at 96, so 98 bytes are the least that hold every
    // field.
    if (length < 98)
        throw Common::MessageException("Couldn't decode the tracker response");
    connectionId_ = ReadLong(buffer, offset);
    // Fields are overwritten as they are read, so a failure partway leaves the message partly
    // changed.
    SetAction(ReadInt(buffer, offset + 8));
    CheckAction(1);
    SetTransactionId(ReadInt(buffer, offset + 12));
    const auto hash = Slice(buffer, offset + 16, 20);
    std::copy(hash.begin(), hash.end(), infoHash_.begin());
    const auto id = Slice(buffer, offset + 36, 20);
    peerId_.assign(reinterpret_cast<const char*>(id.data()), id.size());
    downloaded_ = ReadLong(buffer, offset + 56);
    left_ = ReadLong(buffer, offset + 64);
    uploaded_ = ReadLong(buffer, offset + 72);
    event_ = ReadInt(buffer, offset + 80);
    ip_ = ReadInt(buffer, offset + 84);
    key_ = ReadInt(buffer, offset + 88);
    numWanted_ = ReadInt(buffer, offset + 92);
    port_ = ReadShort(buffer, offset + 96);
}

int AnnounceMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    // The running total doubles as the next field's position: 16 bytes of header, then hash to 36,
    // peer id to 56, counters to 80, four 32-bit values to 96 and the port to 98.
    int written = Write(buffer, offset, connectionId_);
    written += Write(buffer, offset + written, Action());
    written += Write(buffer, offset + written, TransactionId());
    written += Write(buffer, offset + written, std::span<const std::uint8_t>(infoHash_));
    written += Write(buffer, offset + written, std::string_view(peerId_));
    written += Write(buffer, offset + written, downloaded_);
    written += Write(buffer, offset + written, left_);
    written += Write(buffer, offset + written, uploaded_);
    written += Write(buffer, offset + written, event_);
    written += Write(buffer, offset + written, ip_);
    written += Write(buffer, offset + written, key_);
    written += Write(buffer, offset + written, numWanted_);
    written += Write(buffer, offset + written, port_);
    // Checked after the writes, so the buffer has already been changed when this throws.
    if (written != ByteLength())
        throw Common::MessageException("Message encoded incorrectly. Incorrect number of bytes written");
    return written;
}

} // namespace Kelvane::Client::Messages::UdpTracker
