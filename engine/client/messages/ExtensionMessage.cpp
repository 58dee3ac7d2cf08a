/*
 * Turns the bytes after message id 20 into a concrete extension message, and holds the helpers
 * those messages share. DecodeExtensionMessage looks up the first byte in a registry of this
 * client's own ids, creates the message and lets it decode the rest. For sending, GetMessageId
 * looks in the other direction, at the ids the peer announced. The registry is shared by the whole
 * process and is built on first use.
 */
#include "engine/client/messages/ExtensionMessage.hpp"

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/RawReader.hpp"
#include "engine/client/messages/ExtendedHandshakeMessage.hpp"
#include "engine/client/messages/LTChat.hpp"
#include "engine/client/messages/LTMetadata.hpp"
#include "engine/client/messages/MessageRegistry.hpp"
#include "engine/client/messages/PeerExchangeMessage.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/runtime/ClientIdentity.hpp"
#include "engine/common/Exceptions.hpp"

#include <string>

namespace Kelvane::Client::Messages {

namespace {

// Local ids in the order of registration; SupportedMessages lists all but the
// handshake, which always goes under 0.
struct ExtensionRegistry : MessageRegistry {
    // These ids must match SupportedMessages: a peer told that ut_pex is 3 sends its peer exchange
    // under 3, and this table decides which class reads it.
    ExtensionRegistry() {
        Register(0, [](const auto&) { return std::make_shared<ExtendedHandshakeMessage>(); });
        Register(1, [](const auto&) { return std::make_shared<LTChat>(); });
        Register(2, [](const auto&) { return std::make_shared<LTMetadata>(); });
        Register(3, [](const auto&) { return std::make_shared<PeerExchangeMessage>(); });
    }
};

// Created on the first call, so the built-in ids are registered before anything that Register
// adds.
ExtensionRegistry& Registry() {
    static ExtensionRegistry registry;
    return registry;
}

} // namespace

void ExtensionMessage::Register(std::uint8_t id, CreateMessage creator) {
    Registry().Register(id, std::move(creator));
}

std::shared_ptr<PeerMessage>
ExtensionMessage::DecodeExtensionMessage(std::span<const std::uint8_t> buffer, int offset, int count,
                                         const std::shared_ptr<TorrentManager>& manager) {
    if (!ClientIdentity::SupportsExtended)
        throw Common::MessageException("Extension messages are not supported");
    CheckRange(buffer.size(), offset, count);
    // Must come before the lookup: with count 0 the byte at offset belongs to something else or
    // lies past the buffer.
    if (count < 1)
        throw Common::MessageException("Extension message without an extension id");
    const CreateMessage* creator = Registry().Find(buffer[static_cast<std::size_t>(offset)]);
    if (creator == nullptr)
        throw Common::ProtocolException("Unknown extension message received");
    auto message = (*creator)(manager);
    // The id byte is used up here, so a count of 50 leaves the message 49 bytes from offset + 1.
    message->Decode(buffer, offset + 1, count - 1);
    return message;
}

const std::vector<ExtensionSupport>& ExtensionMessage::SupportedMessages() {
    static const std::vector<ExtensionSupport> supported{
        {1, "LT_chat"},
        {2, "ut_metadata"},
        {3, "ut_pex"},
    };
    return supported;
}

ExtensionSupport ExtensionMessage::GetSupport(std::string_view name) {
    for (const auto& support : SupportedMessages())
        if (support.Name == name)
            return support;
    // Id 0 is also the handshake's id, so a caller recognises a failed lookup by the empty name.
    return {};
}

// Matches by name alone; the id inside support is ours and is ignored. If the peer listed a name
// twice, the first entry wins.
std::uint8_t ExtensionMessage::GetMessageId(const PeerId& peer, const ExtensionSupport& support) {
    for (const auto& announced : peer.ExtensionSupports)
        if (announced.Name == support.Name)
            return announced.MessageId;
    throw Common::MessageException(support.ToString() + " is not supported by this peer");
}

bool ExtensionMessage::SupportsExtension(const PeerId& peer, std::string_view name) {
    for (const auto& announced : peer.ExtensionSupports)
        if (announced.Name == name)
            return true;
    return false;
}

void ExtensionMessage::CheckExtendedSupport() {
    if (!ClientIdentity::SupportsExtended)
        throw Common::MessageException("Libtorrent extension messages not supported");
}

// WriteHeader takes 5 bytes, so the extension id lands at offset + 5 and the result is 6, where
// the dictionary starts.
int ExtensionMessage::WriteExtensionHeader(std::span<std::uint8_t> buffer, int offset) const {
    int written = WriteHeader(buffer, offset, MessageId);
    buffer[static_cast<std::size_t>(offset + written)] = ExtensionId;
    return written + 1;
}

std::shared_ptr<BEncoding::BEncodedDictionary>
ExtensionMessage::DecodeDictionary(std::span<const std::uint8_t> buffer, int offset, int length,
                                   const char* name, std::size_t* consumed) {
    CheckRange(buffer.size(), offset, length);
    // The reader is given only this message's bytes, so a truncated value cannot run on into
    // whatever follows in the buffer.
    BEncoding::RawReader reader(
        buffer.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
    std::shared_ptr<BEncoding::BEncodedValue> value;
    try {
        value = BEncoding::BEncodedValue::Decode(reader);
    } catch (const Platform::Exception& e) {
        // Parser errors become a MessageException, so callers see one error type for a bad
        // payload; the original exception is kept as its cause.
        throw Common::MessageException(std::string(name) + ": invalid bencoded payload (" + e.what() + ")",
                                       std::current_exception());
    }
    // The unchecked cast at the end relies on this test.
    if (value->Kind() != BEncoding::BEncodedKind::Dictionary)
        throw Common::MessageException(std::string(name) + ": the payload is not a bencoded dictionary");
    // For "d1:ai1ee" followed by other data this gives 8, which tells the caller where that data
    // begins.
    if (consumed != nullptr)
        *consumed = reader.Position();
    return std::static_pointer_cast<BEncoding::BEncodedDictionary>(std::move(value));
}

} // namespace Kelvane::Client::Messages
