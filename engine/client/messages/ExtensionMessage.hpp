// The base of the extension-protocol messages (message id 20, then an
// extension id byte, then a bencoded dictionary), and their registry.
//
// A peer sends each extension under the id that the receiver announced, so
// received messages are looked up by this client's own ids (0 handshake,
// 1 LT_chat, 2 ut_metadata, 3 ut_pex), and messages sent carry the id the peer
// announced in its extended handshake (PeerId::ExtensionSupports).
#pragma once

#include "engine/client/messages/PeerMessage.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Kelvane::BEncoding {
class BEncodedDictionary;
}
namespace Kelvane::Client {
class PeerId;
}

namespace Kelvane::Client::Messages {

// One extension by name and the id it goes under; a small value.
struct ExtensionSupport {
    std::uint8_t MessageId = 0;
    std::string Name;

    // "{id}: {name}", e.g. "3: ut_pex".
    std::string ToString() const { return std::to_string(MessageId) + ": " + Name; }
    bool operator==(const ExtensionSupport& other) const = default;
};

class ExtensionMessage : public PeerMessage {
public:
    static constexpr std::uint8_t MessageId = 20;

    // The id written after message id 20.
    std::uint8_t ExtensionId = 0;

    // As PeerMessage::Register, for the extension registry.
    static void Register(std::uint8_t id, CreateMessage creator);
    // Decodes what follows message id 20: count bytes at offset, starting with
    // the extension id. An unknown id is a ProtocolException "Unknown
    // extension message received"; no id at all a MessageException.
    static std::shared_ptr<PeerMessage>
    DecodeExtensionMessage(std::span<const std::uint8_t> buffer, int offset, int count,
                           const std::shared_ptr<TorrentManager>& manager);

    // What this client announces in its extended handshake:
    // ("LT_chat", 1), ("ut_metadata", 2), ("ut_pex", 3).
    static const std::vector<ExtensionSupport>& SupportedMessages();
    // The entry of that name, or the empty value (id 0, no name).
    static ExtensionSupport GetSupport(std::string_view name);

    // The id the peer announced for support's name; when it announced none, a
    // MessageException "{0} is not supported by this peer" with support's text.
    static std::uint8_t GetMessageId(const PeerId& peer, const ExtensionSupport& support);
    // Whether the peer announced the name.
    static bool SupportsExtension(const PeerId& peer, std::string_view name);

protected:
    explicit ExtensionMessage(std::uint8_t extensionId) : ExtensionId(extensionId) {}

    // MessageException "Libtorrent extension messages not supported" when the
    // engine lacks the extension protocol.
    static void CheckExtendedSupport();
    // The length prefix (ByteLength() - 4), 20 and ExtensionId; the caller has
    // checked the room.
    int WriteExtensionHeader(std::span<std::uint8_t> buffer, int offset) const;
    // One dictionary from the start of the range (bytes after it are left
    // alone; consumed, when given, says how many it took). Anything else is a
    // MessageException naming the message.
    static std::shared_ptr<BEncoding::BEncodedDictionary>
    DecodeDictionary(std::span<const std::uint8_t> buffer, int offset, int length, const char* name,
                     std::size_t* consumed = nullptr);
};

} // namespace Kelvane::Client::Messages
