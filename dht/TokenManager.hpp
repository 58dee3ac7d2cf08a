// Announce tokens: a get_peers answer gives the asker a token, and only an
// announce_peer from the same endpoint carrying it is stored. A token is the
// SHA-1 of the endpoint's 6 compact bytes and a 10-byte secret; the secret is
// renewed at most every 5 minutes (when a token is made or checked), and the
// one before it is still honoured, so a token lives 5 to 10 minutes. The
// secrets are made at run time and never stored. Used on the "DhtLoop".
#pragma once

#include "engine/bencoding/BEncodedString.hpp"
#include "platform/HashAlgorithm.hpp"
#include "platform/IPEndPoint.hpp"

#include <array>
#include <chrono>
#include <memory>

namespace Kelvane::Dht {

class TokenManager {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto Timeout = std::chrono::minutes(5);
    static constexpr std::size_t SecretSize = 10;

    TokenManager();

    BEncoding::BEncodedString GenerateToken(const Platform::IPEndPoint& endpoint);
    bool VerifyToken(const Platform::IPEndPoint& endpoint, const BEncoding::BEncodedString& token);

    // Random bytes, none of them 0.
    static void FillRandom(std::span<std::uint8_t> bytes);

    // For tests: a renewal as if the time-out had passed.
    void Renew();
    const std::array<std::uint8_t, SecretSize>& Secret() const { return secret_; }

private:
    void RenewWhenDue();
    BEncoding::BEncodedString TokenFor(const Platform::IPEndPoint& endpoint,
                                       const std::array<std::uint8_t, SecretSize>& secret);

    std::array<std::uint8_t, SecretSize> secret_{};
    std::array<std::uint8_t, SecretSize> previous_{};
    Clock::time_point lastRenewal_ = Clock::time_point::min();
    std::unique_ptr<Platform::HashAlgorithm> sha1_;
};

} // namespace Kelvane::Dht
