/*
 * Turns the UDP tracker's connect, scrape and error messages into bytes and back, and picks the
 * class for an arriving datagram. DecodeMessage reads the action, creates the matching message and
 * lets its Decode fill it; a Decode that throws is answered with an ErrorMessage. The decoders
 * here check the length before they read a field, then store the action and compare it with the
 * expected one. The encoders add up the bytes written, use the sum as the next field's place, and
 * at the end compare it with ByteLength.
 */
#include "engine/client/tracker/UdpTrackerMessage.hpp"

#include "engine/client/tracker/AnnounceMessage.hpp"
#include "engine/client/tracker/AnnounceResponseMessage.hpp"
#include "engine/client/tracker/ConnectMessage.hpp"
#include "engine/client/tracker/ConnectResponseMessage.hpp"
#include "engine/client/tracker/ErrorMessage.hpp"
#include "engine/client/tracker/ScrapeMessage.hpp"
#include "engine/client/tracker/ScrapeResponseMessage.hpp"
#include "engine/common/Exceptions.hpp"

namespace Kelvane::Client::Messages::UdpTracker {

// Tests the stored action, not the wire, so a decoder has to call SetAction with the value it read
// first; otherwise the check would judge whatever the object held before.
void UdpTrackerMessage::CheckAction(std::int32_t action, const char* text) const {
    if (action != action_)
        throw Common::MessageException(text);
}

std::shared_ptr<UdpTrackerMessage> UdpTrackerMessage::DecodeMessage(std::span<const std::uint8_t> buffer,
                                                                    int offset, int count, MessageType type) {
    // The range is checked first because subspan has undefined behaviour when offset or count
    // reaches past the buffer.
    Message::CheckRange(buffer.size(), offset, count);
    const auto bytes = buffer.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
    // A request opens with the 8-byte connection id, so its action sits at 8 and at least 12 bytes
    // are needed; a response needs only 4 to reach its action.
    const int actionAt = type == MessageType::Request ? 8 : 0;
    if (count < actionAt + 4)
        return std::make_shared<ErrorMessage>(0, "Couldn't decode the tracker response");
    const std::int32_t action = ReadInt(bytes, actionAt);
    const bool request = type == MessageType::Request;
    std::shared_ptr<UdpTrackerMessage> message;
    switch (action) {
    case 0:
        // The cast gives both arms of the conditional one type; shared_ptrs to two sibling classes
        // have none in common.
        message = request ? std::shared_ptr<UdpTrackerMessage>(std::make_shared<ConnectMessage>())
                          : std::make_shared<ConnectResponseMessage>();
        break;
    case 1:
        message = request ? std::shared_ptr<UdpTrackerMessage>(std::make_shared<AnnounceMessage>())
                          : std::make_shared<AnnounceResponseMessage>();
        break;
    case 2:
        message = request ? std::shared_ptr<UdpTrackerMessage>(std::make_shared<ScrapeMessage>())
                          : std::make_shared<ScrapeResponseMessage>();
        break;
    case 3:
        message = std::make_shared<ErrorMessage>();
        break;
    default:
        throw Common::ProtocolException("Invalid udp message received: " + std::to_string(bytes[0]));
    }
    // The throw for an unknown action stays outside this try and reaches the caller, while a short
    // or mismatched body becomes an ErrorMessage. Callers must be ready for that class whichever
    // answer they expect.
    try {
        message->Decode(bytes, 0, count);
    } catch (const std::exception&) {
        return std::make_shared<ErrorMessage>(0, "Couldn't decode the tracker response");
    }
    return message;
}

namespace {

// Catches an Encode and a ByteLength that no longer agree, say after a field was added to one
// only. It runs after the writes, so the buffer has already changed when it throws.
void CheckWritten(const Message& message, int written) {
    if (written != message.ByteLength())
        throw Common::MessageException("Message encoded incorrectly. Incorrect number of bytes written");
}

void CheckLength(int length, int needed) {
    if (length < needed)
        throw Common::MessageException("Couldn't decode the tracker response");
}

} // namespace

// ---- connect ------------------------------------------------------------------

void ConnectMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckLength(length, 16);
    connectionId_ = ReadLong(buffer, offset);
    SetAction(ReadInt(buffer, offset + 8));
    CheckAction(0);
    SetTransactionId(ReadInt(buffer, offset + 12));
}

int ConnectMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    int written = Write(buffer, offset, connectionId_);
    written += Write(buffer, offset + written, Action());
    written += Write(buffer, offset + written, TransactionId());
    CheckWritten(*this, written);
    return written;
}

void ConnectResponseMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    // Here the action leads and the connection id comes last: action at 0, transaction id at 4,
    // connection id at 8, 16 bytes in all.
    CheckLength(length, 16);
    SetAction(ReadInt(buffer, offset));
    CheckAction(0);
    SetTransactionId(ReadInt(buffer, offset + 4));
    connectionId_ = ReadLong(buffer, offset + 8);
}

int ConnectResponseMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    int written = Write(buffer, offset, Action());
    written += Write(buffer, offset + written, TransactionId());
    written += Write(buffer, offset + written, connectionId_);
    CheckWritten(*this, written);
    return written;
}

// ---- error --------------------------------------------------------------------

void ErrorMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckLength(length, 8);
    SetAction(ReadInt(buffer, offset));
    CheckAction(3);
    SetTransactionId(ReadInt(buffer, offset + 4));
    // The text has no length field: it is what remains after the 8-byte head, so a 20-byte message
    // carries 12 bytes of text.
    const auto text = Slice(buffer, offset + 8, length - 8);
    error_.assign(reinterpret_cast<const char*>(text.data()), text.size());
}

int ErrorMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    int written = Write(buffer, offset, Action());
    written += Write(buffer, offset + written, TransactionId());
    written += Write(buffer, offset + written, std::string_view(error_));
    CheckWritten(*this, written);
    return written;
}

// ---- scrape -------------------------------------------------------------------

void ScrapeMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckLength(length, 16);
    connectionId_ = ReadLong(buffer, offset);
    SetAction(ReadInt(buffer, offset + 8));
    CheckAction(2, "Udp message decoded incorrectly");
    SetTransactionId(ReadInt(buffer, offset + 12));
    infoHashes_.clear();
    // Hashes fill the rest in steps of 20. A length of 56 gives two, at 16 and 36; a tail shorter
    // than 20 bytes is ignored, so 60 gives two as well.
    for (int at = 16; length - at >= 20; at += 20) {
        Hash hash;
        const auto bytes = Slice(buffer, offset + at, 20);
        std::copy(bytes.begin(), bytes.end(), hash.begin());
        infoHashes_.push_back(hash);
    }
}

int ScrapeMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    int written = Write(buffer, offset, connectionId_);
    written += Write(buffer, offset + written, Action());
    written += Write(buffer, offset + written, TransactionId());
    for (const auto& hash : infoHashes_)
        written += Write(buffer, offset + written, std::span<const std::uint8_t>(hash));
    CheckWritten(*this, written);
    return written;
}

void ScrapeResponseMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    CheckLength(length, 8);
    SetAction(ReadInt(buffer, offset));
    CheckAction(2);
    SetTransactionId(ReadInt(buffer, offset + 4));
    scrapes_.clear();
    // An entry is three 4-byte integers: a length of 32 gives entries at 8 and 20, a length of 8
    // gives none. A tail under 12 bytes is ignored.
    for (int at = 8; length - at >= 12; at += 12)
        scrapes_.push_back(ScrapeDetails{ReadInt(buffer, offset + at), ReadInt(buffer, offset + at + 4),
                                         ReadInt(buffer, offset + at + 8)});
}

int ScrapeResponseMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    int written = Write(buffer, offset, Action());
    written += Write(buffer, offset + written, TransactionId());
    for (const auto& scrape : scrapes_) {
        written += Write(buffer, offset + written, scrape.Seeds);
        written += Write(buffer, offset + written, scrape.Complete);
        written += Write(buffer, offset + written, scrape.Leeches);
    }
    CheckWritten(*this, written);
    return written;
}

} // namespace Kelvane::Client::Messages::UdpTracker
