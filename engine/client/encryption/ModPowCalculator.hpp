// The Diffie-Hellman arithmetic of message stream encryption: modular powers
// over the protocol's fixed 768-bit prime P (generator 2). Keys travel as 96
// big-endian bytes, always left-padded to full length, so a value with
// leading zero bytes still fills its place on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace Kelvane::Client::Encryption {

inline constexpr std::size_t DhKeyLength = 96;
using DhKey = std::array<std::uint8_t, DhKeyLength>;

class ModPowCalculator {
public:
    static constexpr std::uint8_t Generator = 2;

    // The protocol's prime P.
    static const DhKey& Prime();

    // base ^ exponent mod P; both are big-endian byte strings of any length.
    // The exponent is a private key: the power runs in constant time.
    static DhKey Calculate(std::span<const std::uint8_t> base, std::span<const std::uint8_t> exponent);

    // Our public key: Generator ^ privateKey mod P.
    static DhKey PublicKey(std::span<const std::uint8_t> privateKey);

    // A remote public key worth using: 1 < key < P - 1. The values left out
    // make the shared secret 0, 1 or +-1, which anyone could compute.
    static bool IsValidPublicKey(std::span<const std::uint8_t> key);
};

} // namespace Kelvane::Client::Encryption
