// The fast extension's have-all (id 14): the sender has every piece; sent in
// place of a full bitfield to peers that speak the fast extension.
#pragma once

#include "engine/client/messages/IFastPeerMessage.hpp"
#include "engine/client/messages/PeerMessage.hpp"

#include <cstdint>
#include <string>

namespace Kelvane::Client::Messages {

class HaveAllMessage : public PeerMessage, public IFastPeerMessage {
public:
    static constexpr std::uint8_t MessageId = 14;

    HaveAllMessage() = default;

    // 5: prefix 1 and the id.
    int ByteLength() const override { return messageLength_ + 4; }
    // The payload must be empty.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // "HaveAllMessage"; equal to any HaveAllMessage.
    std::string ToString() const override { return "HaveAllMessage"; }
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;

private:
    int messageLength_ = 1;
};

} // namespace Kelvane::Client::Messages
