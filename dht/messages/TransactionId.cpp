#include "dht/messages/TransactionId.hpp"

#include <openssl/rand.h>

#include <array>
#include <mutex>
#include <random>

namespace Kelvane::Dht::Messages {

BEncoding::BEncodedString TransactionId::NextId() {
    // A generator seeded once from the system's random source: ids are drawn
    // far too often to take each from it.
    static std::mutex mutex;
    static std::mt19937 generator = [] {
        std::array<std::uint32_t, 8> seed{};
        if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), sizeof(seed)) != 1)
            seed[0] = std::random_device{}();
        std::seed_seq sequence(seed.begin(), seed.end());
        return std::mt19937(sequence);
    }();
    std::uint32_t value;
    {
        std::lock_guard lock(mutex);
        value = generator();
    }
    const std::uint8_t bytes[Size] = {static_cast<std::uint8_t>(value),
                                      static_cast<std::uint8_t>(value >> 8)};
    return BEncoding::BEncodedString(std::span<const std::uint8_t>(bytes));
}

} // namespace Kelvane::Dht::Messages
