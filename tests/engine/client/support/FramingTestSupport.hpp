// Helpers of the framing tests: a position-keyed stream cipher, blocks with
// recognisable bytes, and messages encoded back to back as a peer sends them.
#pragma once

#include "engine/client/ClientEngine.hpp"
#include "engine/client/encryption/IEncryption.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/runtime/BufferManager.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace FramingTesting {

// A stream cipher with a running key: each byte is changed by its position
// in the stream, so bytes deciphered out of order or twice come out wrong.
class RunningXor : public Kelvane::Client::Encryption::IEncryption {
public:
    using IEncryption::Decrypt;
    using IEncryption::Encrypt;
    void Decrypt(std::span<std::uint8_t> buffer) override { Apply(buffer); }
    void Encrypt(std::span<std::uint8_t> buffer) override { Apply(buffer); }

private:
    void Apply(std::span<std::uint8_t> buffer) {
        for (auto& byte : buffer)
            byte ^= static_cast<std::uint8_t>(position_++ * 31 + 7);
    }
    std::uint64_t position_ = 0;
};

inline std::shared_ptr<Kelvane::Client::Messages::PieceMessage> Piece(int index, int offset, int length) {
    auto message = std::make_shared<Kelvane::Client::Messages::PieceMessage>(index, offset, length);
    Kelvane::Client::ClientEngine::BufferManager()->GetBuffer(message->Data,
                                                              static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i)
        message->Data.Data()[i] = static_cast<std::uint8_t>(index * 5 + offset + i);
    return message;
}

inline std::vector<std::uint8_t>
Encode(const std::vector<std::shared_ptr<Kelvane::Client::Messages::PeerMessage>>& messages) {
    std::vector<std::uint8_t> stream;
    for (const auto& message : messages) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(message->ByteLength()));
        message->Encode(bytes, 0);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    return stream;
}

// A frame header of any length prefix and id, followed by payload zero bytes.
inline std::vector<std::uint8_t> Frame(std::uint32_t length, std::uint8_t id, std::size_t payload) {
    std::vector<std::uint8_t> frame = {
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), id};
    frame.resize(5 + payload, 0);
    return frame;
}

} // namespace FramingTesting
