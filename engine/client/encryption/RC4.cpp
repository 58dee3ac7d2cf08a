#include "engine/client/encryption/RC4.hpp"

#include <utility>

namespace Kelvane::Client::Encryption {

namespace {
constexpr std::size_t DiscardedKeystream = 1024;
}

RC4::RC4(std::span<const std::uint8_t> key) {
    if (key.empty())
        throw Platform::ArgumentException("The key must not be empty", "key");
    for (std::size_t n = 0; n < state_.size(); ++n)
        state_[n] = static_cast<std::uint8_t>(n);
    std::uint8_t j = 0;
    for (std::size_t n = 0; n < state_.size(); ++n) {
        j = static_cast<std::uint8_t>(j + state_[n] + key[n % key.size()]);
        std::swap(state_[n], state_[j]);
    }
    std::array<std::uint8_t, DiscardedKeystream> scratch{};
    Apply(scratch);
}

void RC4::Apply(std::span<std::uint8_t> buffer) {
    std::uint8_t i = i_;
    std::uint8_t j = j_;
    for (auto& byte : buffer) {
        i = static_cast<std::uint8_t>(i + 1);
        j = static_cast<std::uint8_t>(j + state_[i]);
        std::swap(state_[i], state_[j]);
        byte ^= state_[static_cast<std::uint8_t>(state_[i] + state_[j])];
    }
    i_ = i;
    j_ = j;
}

} // namespace Kelvane::Client::Encryption
