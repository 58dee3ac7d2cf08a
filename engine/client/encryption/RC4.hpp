// The RC4 stream cipher as message stream encryption uses it: the standard
// key schedule, then the first 1024 keystream bytes thrown away (the early
// keystream of RC4 leaks key bits). Encrypt and Decrypt are the same XOR with
// the next keystream bytes, so one object serves one direction of a stream.
//
// Written here rather than taken from OpenSSL, whose 3.x releases keep RC4
// only in the legacy provider.
#pragma once

#include "engine/client/encryption/IEncryption.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace Kelvane::Client::Encryption {

class RC4 : public IEncryption {
public:
    // An empty key is an argument error naming "key".
    explicit RC4(std::span<const std::uint8_t> key);

    using IEncryption::Decrypt;
    using IEncryption::Encrypt;
    void Decrypt(std::span<std::uint8_t> buffer) override { Apply(buffer); }
    void Encrypt(std::span<std::uint8_t> buffer) override { Apply(buffer); }

private:
    void Apply(std::span<std::uint8_t> buffer);

    // Words, not bytes: the loads and stores of the state then need no
    // byte extraction, which makes the cipher about a sixth faster.
    std::array<std::uint32_t, 256> state_{};
    std::uint32_t i_ = 0;
    std::uint32_t j_ = 0;
};

} // namespace Kelvane::Client::Encryption
