/*
 * Derives tokens from an endpoint and a secret, so none has to be stored: checking one means
 * computing it again. Making and checking both renew the secret first when it is due. They share
 * one hash object, so calls must not overlap.
 */
#include "dht/TokenManager.hpp"

#include "dht/Node.hpp"
#include "platform/HashAlgorithmFactory.hpp"

#include <openssl/rand.h>

#include <random>

namespace Kelvane::Dht {

TokenManager::TokenManager() : sha1_(Platform::HashAlgorithmFactory::CreateSHA1()) {
    FillRandom(secret_);
    FillRandom(previous_);
}

void TokenManager::FillRandom(std::span<std::uint8_t> bytes) {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::random_device device;
        for (auto& byte : bytes)
            byte = static_cast<std::uint8_t>(device());
    }
    static thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> distribution(1, 255);
    // The distribution starts at 1, so one draw replaces a zero byte.
    for (auto& byte : bytes)
        while (byte == 0)
            byte = static_cast<std::uint8_t>(distribution(generator));
}

void TokenManager::Renew() {
    lastRenewal_ = Clock::now();
    // Saved before the overwrite, or tokens just handed out would fail at once.
    previous_ = secret_;
    FillRandom(secret_);
}

void TokenManager::RenewWhenDue() {
    // The first use renews too, as min means never renewed.
    if (lastRenewal_ == Clock::time_point::min() || lastRenewal_ + Timeout < Clock::now())
        Renew();
}

BEncoding::BEncodedString TokenManager::TokenFor(const Platform::IPEndPoint& endpoint,
                                                 const std::array<std::uint8_t, SecretSize>& secret) {
    std::uint8_t input[Node::CompactEndpointSize + SecretSize];
    Node::WriteCompactEndpoint(endpoint, input);
    std::copy(secret.begin(), secret.end(), input + Node::CompactEndpointSize);
    std::uint8_t digest[20];
    sha1_->ComputeHash(input, digest);
    return BEncoding::BEncodedString(std::span<const std::uint8_t>(digest));
}

BEncoding::BEncodedString TokenManager::GenerateToken(const Platform::IPEndPoint& endpoint) {
    RenewWhenDue();
    return TokenFor(endpoint, secret_);
}

bool TokenManager::VerifyToken(const Platform::IPEndPoint& endpoint, const BEncoding::BEncodedString& token) {
    RenewWhenDue();
    // A token made at minute 4 under the secret of minute 0 passes at minute 6 through previous_;
    // a further renewal at minute 12 drops it.
    return token == TokenFor(endpoint, secret_) || token == TokenFor(endpoint, previous_);
}

} // namespace Kelvane::Dht
