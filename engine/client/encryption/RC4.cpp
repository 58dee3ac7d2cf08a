/*
 * Builds the cipher's state from the key and XORs buffers with the keystream it yields. The
 * constructor runs Apply once over a throwaway buffer, so the first caller starts at keystream
 * byte 1025; the saved indices then let each call continue where the last one stopped.
 */
#include "engine/client/encryption/RC4.hpp"

#include <cstring>
#include <utility>

namespace Kelvane::Client::Encryption {

namespace {
constexpr std::size_t DiscardedKeystream = 1024;
}

RC4::RC4(std::span<const std::uint8_t> key) {
    if (key.empty())
        throw Platform::ArgumentException("The key must not be empty", "key");
    for (std::size_t n = 0; n < state_.size(); ++n)
        state_[n] = static_cast<std::uint32_t>(n);
    std::uint32_t j = 0;
    for (std::size_t n = 0; n < state_.size(); ++n) {
        // A key shorter than the state repeats: with 20 bytes, step 20 uses key[0] again.
        j = (j + state_[n] + key[n % key.size()]) & 0xff;
        std::swap(state_[n], state_[j]);
    }
    std::array<std::uint8_t, DiscardedKeystream> scratch{};
    Apply(scratch);
}

void RC4::Apply(std::span<std::uint8_t> buffer) {
    std::uint32_t* const s = state_.data();
    std::uint32_t i = i_;
    std::uint32_t j = j_;
    const auto next = [&]() {
        i = (i + 1) & 0xff;
        const std::uint32_t x = s[i];
        j = (j + x) & 0xff;
        const std::uint32_t y = s[j];
        s[i] = y;
        s[j] = x;
        return s[(x + y) & 0xff];
    };
    std::uint8_t* bytes = buffer.data();
    std::size_t left = buffer.size();
    // Four keystream bytes at a time, XORed as one word in stream order.
    for (; left >= 4; bytes += 4, left -= 4) {
        // The split into words does not show in the result: 6 bytes take one word and two single
        // steps. Copying both sides through memcpy keeps byte order and alignment out of it.
        std::uint8_t key[4];
        key[0] = static_cast<std::uint8_t>(next());
        key[1] = static_cast<std::uint8_t>(next());
        key[2] = static_cast<std::uint8_t>(next());
        key[3] = static_cast<std::uint8_t>(next());
        std::uint32_t word;
        std::uint32_t stream;
        std::memcpy(&word, bytes, 4);
        std::memcpy(&stream, key, 4);
        word ^= stream;
        std::memcpy(bytes, &word, 4);
    }
    for (; left > 0; ++bytes, --left)
        *bytes ^= static_cast<std::uint8_t>(next());
    i_ = i;
    j_ = j;
}

} // namespace Kelvane::Client::Encryption
