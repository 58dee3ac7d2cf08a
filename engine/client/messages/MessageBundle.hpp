// Several peer messages sent as one unit: the opening messages after a
// handshake, a round of Have messages, the requests a picker returns. It has
// no id of its own: it encodes its members back to back, and is never decoded.
#pragma once

#include "engine/client/messages/PeerMessage.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Kelvane::Client::Messages {

class MessageBundle : public PeerMessage {
public:
    MessageBundle() = default;
    explicit MessageBundle(std::vector<std::shared_ptr<PeerMessage>> messages)
        : Messages(std::move(messages)) {}

    // In sending order.
    std::vector<std::shared_ptr<PeerMessage>> Messages;

    // The sum of the members' lengths.
    int ByteLength() const override;
    // NotSupportedException: a bundle exists only on the sending side.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    // The members one after the other, with the encode check on the total.
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;
    std::string ToString() const override;
};

} // namespace Kelvane::Client::Messages
