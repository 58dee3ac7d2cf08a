// The base of the peer wire messages that are only an id (choke, unchoke,
// interested, not interested): five bytes on the wire, an empty payload, and
// any two of one kind are equal.
#pragma once

#include "engine/client/messages/PeerMessage.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace Kelvane::Client::Messages {

class PayloadlessMessage : public PeerMessage {
public:
    // 5: the prefix 1 and the id.
    int ByteLength() const override { return 5; }
    // The payload must be empty.
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    // The class name; equal to any message of the same class.
    std::string ToString() const override { return name_; }
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;

protected:
    PayloadlessMessage(std::uint8_t id, const char* name) : id_(id), name_(name) {}

private:
    std::uint8_t id_;
    const char* name_;
};

} // namespace Kelvane::Client::Messages
