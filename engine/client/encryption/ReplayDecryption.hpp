// The decryptor that goes with a ReplayConnection: the replayed bytes were
// deciphered inside the encryption handshake already, so the first ones it
// is given pass unchanged; every later byte goes to the stream's real
// decryptor, whose keystream continues where the handshake left it.
#pragma once

#include "engine/client/encryption/IEncryption.hpp"

#include <cstddef>
#include <memory>

namespace Kelvane::Client::Encryption {

class ReplayDecryption final : public IEncryption {
public:
    // A null inner decryptor is an argument-null error "decryptor".
    ReplayDecryption(std::shared_ptr<IEncryption> decryptor, std::size_t plainBytes);

    const std::shared_ptr<IEncryption>& Inner() const { return inner_; }

    using IEncryption::Decrypt;
    using IEncryption::Encrypt;
    void Decrypt(std::span<std::uint8_t> buffer) override;
    void Encrypt(std::span<std::uint8_t> buffer) override { inner_->Encrypt(buffer); }

private:
    std::shared_ptr<IEncryption> inner_;
    std::size_t plainBytes_;
};

} // namespace Kelvane::Client::Encryption
