// The extended handshake (extension id 0): sent right after the handshake to
// peers that speak the extension protocol. It announces the extensions this
// client understands with their local ids ("m"), the metadata size (once known), the listen
// port ("p"), the request queue depth ("reqq") and the client version ("v").
//
// Received: "m" entries whose id is 0 (the peer switched that extension off)
// or not a byte-sized number are dropped; "p", "reqq" and "metadata_size" are
// range-checked; a missing "reqq" means the depth that the extension protocol
// names as the default.
#pragma once

#include "engine/client/messages/ExtensionMessage.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace Kelvane::BEncoding {
class BEncodedDictionary;
}

namespace Kelvane::Client::Messages {

class ExtendedHandshakeMessage : public ExtensionMessage {
public:
    // The request queue depth announced when none is given, and assumed for a
    // peer that announces none.
    static constexpr int DefaultMaxRequests = 250;
    // A larger "metadata_size" is refused: the metadata download allocates it.
    static constexpr int MaxMetadataSize = 32 * 1024 * 1024;

    // ("LT_handshake", 0).
    static const ExtensionSupport& Support();

    // For receiving: Supports = this client's extensions, the rest empty.
    ExtendedHandshakeMessage();
    // For sending: the torrent's metadata size (0 without metadata), this
    // client's listen port and its request queue depth.
    explicit ExtendedHandshakeMessage(int metadataSize, int localPort = 0,
                                      int maxRequests = DefaultMaxRequests);

    // The listen port (1 to 65535), 0 when not given.
    int LocalPort = 0;
    int MaxRequests = 0;
    // The peer's extensions in its "m" order (received), or ours (made here).
    std::vector<ExtensionSupport> Supports;
    std::string Version;
    int MetadataSize = 0;

    int ByteLength() const override;
    // Needs a dictionary holding a dictionary "m"; a MessageException otherwise,
    // and for a "metadata_size" outside 0 to MaxMetadataSize.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    // "m" always lists this client's own extensions (SupportedMessages()).
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    std::string ToString() const override { return "ExtendedHandshakeMessage"; }
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;

private:
    BEncoding::BEncodedDictionary Create() const;
};

} // namespace Kelvane::Client::Messages
