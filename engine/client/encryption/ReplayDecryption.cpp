/*
 * Leaves the first plainBytes_ bytes it is given unchanged and hands what follows to the wrapped
 * decryptor, whose keystream therefore starts at the first byte after them.
 */
#include "engine/client/encryption/ReplayDecryption.hpp"

#include <algorithm>
#include <utility>

namespace Kelvane::Client::Encryption {

ReplayDecryption::ReplayDecryption(std::shared_ptr<IEncryption> decryptor, std::size_t plainBytes)
    : inner_(std::move(decryptor)), plainBytes_(plainBytes) {
    if (!inner_)
        throw Platform::ArgumentNullException("decryptor");
}

void ReplayDecryption::Decrypt(std::span<std::uint8_t> buffer) {
    // With 10 plain bytes left, a buffer of 16 has its last 6 deciphered, and later buffers are
    // deciphered whole.
    const std::size_t plain = std::min(plainBytes_, buffer.size());
    plainBytes_ -= plain;
    inner_->Decrypt(buffer.subspan(plain));
}

} // namespace Kelvane::Client::Encryption
