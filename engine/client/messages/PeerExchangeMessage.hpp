// Peer exchange ("ut_pex"): peers the sender has met since its last message,
// as compact IPv4 entries (4 address bytes, 2 port bytes) under "added", one
// flag byte each under "added.f" (0x01 encryption, 0x02 seeder), and peers it
// lost under "dropped". A received message always holds the three keys
// (missing ones, or ones that are not strings, read as empty); the receiver
// decodes "added" with Peer::DecodeCompact.
#pragma once

#include "engine/client/messages/ExtensionMessage.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace Kelvane::BEncoding {
class BEncodedDictionary;
}

namespace Kelvane::Client::Messages {

class PeerExchangeMessage : public ExtensionMessage {
public:
    // ("ut_pex", 3).
    static const ExtensionSupport& Support();

    // For receiving: our local id, three empty strings.
    PeerExchangeMessage();
    // For sending under the id the peer announced for "ut_pex".
    PeerExchangeMessage(std::uint8_t extensionId, std::span<const std::uint8_t> added,
                        std::span<const std::uint8_t> addedDotF, std::span<const std::uint8_t> dropped);
    // The same, the id looked up in the peer's extensions (a MessageException
    // "3: ut_pex is not supported by this peer" without it).
    PeerExchangeMessage(const PeerId& peer, std::span<const std::uint8_t> added,
                        std::span<const std::uint8_t> addedDotF, std::span<const std::uint8_t> dropped);

    std::span<const std::uint8_t> Added() const;
    std::span<const std::uint8_t> AddedDotF() const;
    std::span<const std::uint8_t> Dropped() const;

    int ByteLength() const override;
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // "PeerExchangeMessage: {n} peers", n the whole entries of "added".
    std::string ToString() const override;
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;

private:
    std::span<const std::uint8_t> Bytes(const char* key) const;
    void SetBytes(const char* key, std::span<const std::uint8_t> bytes);

    std::shared_ptr<BEncoding::BEncodedDictionary> dictionary_;
};

} // namespace Kelvane::Client::Messages
