/*
 * Computes the powers behind the key exchange with OpenSSL big numbers. Byte strings become
 * BIGNUMs through FromBytes, are raised modulo the one shared prime, and come back as fixed
 * 96-byte keys. The prime is the only state shared between calls, so nothing may modify it.
 */
#include "engine/client/encryption/ModPowCalculator.hpp"

#include "platform/Exceptions.hpp"

#include <openssl/bn.h>

#include <memory>

namespace Kelvane::Client::Encryption {

namespace {

constexpr DhKey PrimeBytes = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x3A, 0x36, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x05, 0x63,
};

// Overwrites the number before freeing it, since private exponents and shared secrets pass through
// these objects.
struct BnFree {
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads the bytes as big-endian; an empty span gives zero. The caller owns the number.
Bn FromBytes(std::span<const std::uint8_t> bytes) {
    Bn n(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!n)
        throw std::bad_alloc();
    return n;
}

const BIGNUM* PrimeNumber() {
    // Built once and only read afterwards, which BIGNUM allows from any thread.
    static const Bn prime = FromBytes(PrimeBytes);
    return prime.get();
}

} // namespace

const DhKey& ModPowCalculator::Prime() {
    return PrimeBytes;
}

DhKey ModPowCalculator::Calculate(std::span<const std::uint8_t> base,
                                  std::span<const std::uint8_t> exponent) {
    // Every call has its own numbers and context, so no lock is needed.
    std::unique_ptr<BN_CTX, BnCtxFree> context(BN_CTX_secure_new());
    Bn b = FromBytes(base);
    Bn e = FromBytes(exponent);
    Bn result(BN_new());
    if (!context || !result)
        throw std::bad_alloc();
    // Must be set before the power is computed: it makes OpenSSL choose the code path whose timing
    // does not depend on the exponent's bits.
    BN_set_flags(e.get(), BN_FLG_CONSTTIME);
    if (BN_mod_exp(result.get(), b.get(), e.get(), PrimeNumber(), context.get()) != 1)
        throw Platform::InvalidOperationException("Modular exponentiation failed");
    DhKey out{};
    // Pads on the left with zeros. The result is below the prime and so fits in 96 bytes.
    if (BN_bn2binpad(result.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
        throw Platform::InvalidOperationException("Modular exponentiation failed");
    return out;
}

// A private key of 5 gives 2^5 = 32, returned as 95 zero bytes and then 0x20.
DhKey ModPowCalculator::PublicKey(std::span<const std::uint8_t> privateKey) {
    const std::uint8_t generator[] = {Generator};
    return Calculate(generator, privateKey);
}

bool ModPowCalculator::IsValidPublicKey(std::span<const std::uint8_t> key) {
    Bn k = FromBytes(key);
    // Works on a copy, because BN_sub_word changes its argument and the prime is shared by every
    // call.
    Bn limit(BN_dup(PrimeNumber()));
    if (!limit || BN_sub_word(limit.get(), 1) != 1)
        throw std::bad_alloc();
    // Both comparisons are strict, so 0, 1, P - 1 and anything larger are refused, while 2 and P -
    // 2 pass.
    return BN_cmp(k.get(), BN_value_one()) > 0 && BN_cmp(k.get(), limit.get()) < 0;
}

} // namespace Kelvane::Client::Encryption
