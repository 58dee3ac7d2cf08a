/*
 * Keeps the peer lists of an extension message as byte strings in one bencoded dictionary, which
 * is also the message's wire form. The accessors read from that dictionary and the constructors
 * write into it, so there is no second copy to keep in step. Decoding replaces the dictionary and
 * then fills in what the peer left out.
 */
#include "engine/client/messages/PeerExchangeMessage.hpp"

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedString.hpp"

namespace Kelvane::Client::Messages {

namespace {

using BEncoding::BEncodedDictionary;
using BEncoding::BEncodedString;

constexpr const char* AddedKey = "added";
constexpr const char* AddedDotFKey = "added.f";
constexpr const char* DroppedKey = "dropped";

} // namespace

const ExtensionSupport& PeerExchangeMessage::Support() {
    // Looked up once, on the first call, and shared by later ones; initialization of a local
    // static is thread-safe.
    static const ExtensionSupport support = GetSupport("ut_pex");
    return support;
}

PeerExchangeMessage::PeerExchangeMessage() : PeerExchangeMessage(Support().MessageId, {}, {}, {}) {}

PeerExchangeMessage::PeerExchangeMessage(std::uint8_t extensionId, std::span<const std::uint8_t> added,
                                         std::span<const std::uint8_t> addedDotF,
                                         std::span<const std::uint8_t> dropped)
    : ExtensionMessage(extensionId), dictionary_(std::make_shared<BEncodedDictionary>()) {
    SetBytes(AddedKey, added);
    SetBytes(AddedDotFKey, addedDotF);
    SetBytes(DroppedKey, dropped);
}

PeerExchangeMessage::PeerExchangeMessage(const PeerId& peer, std::span<const std::uint8_t> added,
                                         std::span<const std::uint8_t> addedDotF,
                                         std::span<const std::uint8_t> dropped)
    : PeerExchangeMessage(GetMessageId(peer, Support()), added, addedDotF, dropped) {}

std::span<const std::uint8_t> PeerExchangeMessage::Added() const {
    return Bytes(AddedKey);
}
std::span<const std::uint8_t> PeerExchangeMessage::AddedDotF() const {
    return Bytes(AddedDotFKey);
}
std::span<const std::uint8_t> PeerExchangeMessage::Dropped() const {
    return Bytes(DroppedKey);
}

// The span owns nothing: it must not be used after the string it views is gone, which a later
// Decode or SetBytes on this message can cause.
std::span<const std::uint8_t> PeerExchangeMessage::Bytes(const char* key) const {
    auto value = dictionary_->Find(key);
    auto* text = value != nullptr ? value->As<BEncodedString>() : nullptr;
    return text != nullptr ? text->Bytes() : std::span<const std::uint8_t>();
}

void PeerExchangeMessage::SetBytes(const char* key, std::span<const std::uint8_t> bytes) {
    dictionary_->Set(key, std::make_shared<BEncodedString>(bytes));
}

int PeerExchangeMessage::ByteLength() const {
    // The 6 bytes are the length prefix (4), the message id and the extension id.
    return 6 + static_cast<int>(dictionary_->LengthInBytes());
}

void PeerExchangeMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    dictionary_ = DecodeDictionary(buffer, offset, length, "PeerExchangeMessage");
    // As<BEncodedString> fails for an absent key and for a value of another type alike, so both
    // are overwritten with an empty string. The re-encoded message can therefore differ from the
    // one received.
    for (const char* key : {AddedKey, AddedDotFKey, DroppedKey})
        if (!dictionary_->GetAs<BEncodedString>(key))
            SetBytes(key, {});
}

int PeerExchangeMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckRoom(buffer, offset);
    int written = WriteExtensionHeader(buffer, offset);
    written += static_cast<int>(dictionary_->Encode(buffer, static_cast<std::size_t>(offset + written)));
    return CheckWritten(written);
}

std::string PeerExchangeMessage::ToString() const {
    // Integer division drops an incomplete entry: 13 bytes count as 2 peers.
    return "PeerExchangeMessage: " + std::to_string(Added().size() / 6) + " peers";
}

bool PeerExchangeMessage::Equals(const Message& other) const {
    auto* m = dynamic_cast<const PeerExchangeMessage*>(&other);
    return m != nullptr && m->ExtensionId == ExtensionId && m->dictionary_->Equals(*dictionary_);
}

std::size_t PeerExchangeMessage::GetHashCode() const {
    // Built from the same two parts that Equals compares, so equal messages hash alike.
    return static_cast<std::size_t>(static_cast<std::uint32_t>(dictionary_->GetHashCode())) ^ ExtensionId;
}

} // namespace Kelvane::Client::Messages
