/*
 * Checks the tokens handed to peers: they are tied to address and port, can be recomputed instead
 * of stored, and die after the second renewal of the secret.
 */
#include "dht/TokenManager.hpp"

#include <gtest/gtest.h>

using namespace Kelvane::Dht;
using Kelvane::Platform::IPAddress;
using Kelvane::Platform::IPEndPoint;

namespace {

TEST(TokenManagerTest, TokensBindTheEndpointAndLiveOneRenewal) {
    TokenManager tokens;
    const IPEndPoint a(IPAddress::Parse("127.0.0.3"), 7000);
    const IPEndPoint samePortElsewhere(IPAddress::Parse("127.0.0.4"), 7000);
    const IPEndPoint otherPort(IPAddress::Parse("127.0.0.3"), 7001);
    const auto token = tokens.GenerateToken(a);
    EXPECT_EQ(token.Size(), 20u);
    // The same endpoint gives the same token as long as the secret is not renewed.
    EXPECT_EQ(tokens.GenerateToken(a), token);
    EXPECT_NE(tokens.GenerateToken(otherPort), token);
    EXPECT_TRUE(tokens.VerifyToken(a, token));
    EXPECT_FALSE(tokens.VerifyToken(otherPort, token));
    EXPECT_FALSE(tokens.VerifyToken(samePortElsewhere, token));
    EXPECT_FALSE(tokens.VerifyToken(a, Kelvane::BEncoding::BEncodedString("forged")));

    tokens.Renew();
    // One renewal keeps the previous secret valid, so a peer that got its token just before can
    // still use it.
    EXPECT_TRUE(tokens.VerifyToken(a, token));
    tokens.Renew();
    EXPECT_FALSE(tokens.VerifyToken(a, token));
}

TEST(TokenManagerTest, SecretsHaveNoZeroByte) {
    // Large enough to notice: unfiltered random bytes would hold about 4096 / 256 = 16 zeros.
    std::array<std::uint8_t, 4096> bytes{};
    TokenManager::FillRandom(bytes);
    for (auto byte : bytes)
        ASSERT_NE(byte, 0);
    TokenManager tokens;
    for (auto byte : tokens.Secret())
        EXPECT_NE(byte, 0);
}

} // namespace
