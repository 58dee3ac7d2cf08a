// The stream cipher a connected peer holds for each direction. Both operations
// work in place. PlainTextEncryption and RC4HeaderEncryption pass bytes through;
// RC4 enciphers.
#pragma once

#include "platform/Exceptions.hpp"

#include <cstdint>
#include <span>

namespace Kelvane::Client::Encryption {

class IEncryption {
public:
    virtual ~IEncryption() = default;

    virtual void Decrypt(std::span<std::uint8_t> buffer) = 0;
    virtual void Encrypt(std::span<std::uint8_t> buffer) = 0;

    // The range [offset, offset + count) of buffer; a range outside the buffer
    // is an argument-out-of-range error and nothing is changed. (A class that
    // overrides the span forms adds `using IEncryption::Decrypt;` and
    // `using IEncryption::Encrypt;` to keep these visible on its own type.)
    void Decrypt(std::span<std::uint8_t> buffer, int offset, int count) {
        Decrypt(Slice(buffer, offset, count));
    }
    void Encrypt(std::span<std::uint8_t> buffer, int offset, int count) {
        Encrypt(Slice(buffer, offset, count));
    }

protected:
    static std::span<std::uint8_t> Slice(std::span<std::uint8_t> buffer, int offset, int count) {
        if (offset < 0 || static_cast<std::size_t>(offset) > buffer.size())
            throw Platform::ArgumentOutOfRangeException("offset");
        if (count < 0 || static_cast<std::size_t>(count) > buffer.size() - static_cast<std::size_t>(offset))
            throw Platform::ArgumentOutOfRangeException("count");
        return buffer.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
    }
};

} // namespace Kelvane::Client::Encryption
