/*
 * Checks the modular exponentiation behind the key exchange: the fixed length and byte order of
 * results, reduction by the prime, agreement of two sides on one secret, and the range of public
 * keys that is accepted. Expected values come from small powers, from algebra, and in one case
 * from a separate computation.
 */
#include "engine/client/encryption/ModPowCalculator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

using Kelvane::Client::Encryption::DhKey;
using Kelvane::Client::Encryption::ModPowCalculator;

namespace {

DhKey Small(std::uint8_t value) {
    DhKey key{};
    // Keys are big-endian, so a small number sits in the last byte with zeros in front.
    key.back() = value;
    return key;
}

} // namespace

TEST(ModPowCalculatorTest, SmallPowersArePaddedToFullLength) {
    const std::uint8_t three[] = {3};
    const std::uint8_t five[] = {5};
    EXPECT_EQ(ModPowCalculator::Calculate(three, five), Small(243)); // 3^5, 95 zero bytes in front
    const std::uint8_t zero[] = {0};
    EXPECT_EQ(ModPowCalculator::Calculate(three, zero), Small(1));
    // The generator is 2, so the private value 5 gives 2^5 = 32.
    EXPECT_EQ(ModPowCalculator::PublicKey(five), Small(32));
}

TEST(ModPowCalculatorTest, PublicKeyMatchesAnIndependentComputation) {
    // 2 ^ 0x0102...14 mod P, computed with Python's pow().
    const char* expected = "96e112dab29e8c5272accb9b17b26887ce54a144a4e3b697c7d159b7a817e556"
                           "b0918db2b4c658e02a87f7e5fb14b18a553e084cbf3dad2d30f16596ccb982d4"
                           "06258c61b30c5c1dae2ddc60bdbd48d79896312aad63238c39e1a633821eb693";
    std::array<std::uint8_t, 20> x{};
    for (std::size_t n = 0; n < x.size(); ++n)
        x[n] = static_cast<std::uint8_t>(n + 1);
    const DhKey y = ModPowCalculator::PublicKey(x);
    std::string hex;
    for (auto b : y) {
        const char digits[] = "0123456789abcdef";
        // High half first and always two digits, so a byte below 16 keeps its leading zero.
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    EXPECT_EQ(hex, expected);
}

TEST(ModPowCalculatorTest, ReducesModuloThePrime) {
    // P - 1 squared is 1 mod P, and P itself reduces to 0.
    DhKey pMinusOne = ModPowCalculator::Prime();
    // The prime is odd, so its last byte is at least 1 and the subtraction needs no borrow from
    // the byte before.
    pMinusOne.back() -= 1;
    const std::uint8_t two[] = {2};
    const std::uint8_t one[] = {1};
    EXPECT_EQ(ModPowCalculator::Calculate(pMinusOne, two), Small(1));
    EXPECT_EQ(ModPowCalculator::Calculate(ModPowCalculator::Prime(), one), Small(0));
}

TEST(ModPowCalculatorTest, BothSidesReachTheSameSecret) {
    std::array<std::uint8_t, 20> xa{}, xb{};
    for (std::size_t n = 0; n < xa.size(); ++n) {
        xa[n] = static_cast<std::uint8_t>(0x11 * n + 1);
        xb[n] = static_cast<std::uint8_t>(0xFF - 13 * n);
    }
    const DhKey ya = ModPowCalculator::PublicKey(xa);
    const DhKey yb = ModPowCalculator::PublicKey(xb);
    // Both sides compute 2^(xa * xb) mod P, each from its own private value and the other's public
    // one.
    EXPECT_EQ(ModPowCalculator::Calculate(yb, xa), ModPowCalculator::Calculate(ya, xb));
    EXPECT_NE(ya, yb);
}

TEST(ModPowCalculatorTest, RejectsDegeneratePublicKeys) {
    DhKey pMinusOne = ModPowCalculator::Prime();
    pMinusOne.back() -= 1;
    DhKey pMinusTwo = ModPowCalculator::Prime();
    pMinusTwo.back() -= 2;
    // The accepted range is 2 to P - 2. Powers of 0 and 1 never change, and powers of P - 1 are
    // just 1 or P - 1, so such a key would fix the secret whatever the private value. Values from
    // P upwards are not reduced first but refused.
    struct Case {
        DhKey key;
        bool valid;
    } cases[] = {
        {Small(0), false},
        {Small(1), false},
        {pMinusOne, false},
        {ModPowCalculator::Prime(), false},
        {DhKey{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
        {Small(2), true},
        {pMinusTwo, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModPowCalculator::IsValidPublicKey(c.key), c.valid);
}
