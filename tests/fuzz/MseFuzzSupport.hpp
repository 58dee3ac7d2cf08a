// What the two handshake targets share: the peer's half of the key exchange,
// played by the target with a fixed private key so that the fuzzer's bytes
// reach the fields behind the exchange (pads, VC, crypto fields, lengths)
// instead of dying at the first marker.
#pragma once

#include "tests/fuzz/FuzzTarget.hpp"
#include "tests/fuzz/MemoryConnection.hpp"

#include "engine/client/encryption/EncryptionTypes.hpp"
#include "engine/client/encryption/ModPowCalculator.hpp"
#include "engine/client/encryption/MseHandshake.hpp"
#include "engine/client/encryption/RC4.hpp"
#include "engine/common/InfoHash.hpp"
#include "platform/HashAlgorithmFactory.hpp"

#include <array>
#include <initializer_list>
#include <string_view>

namespace Kelvane::Fuzz {

using Client::Encryption::EncryptionTypes;

inline std::span<const std::uint8_t> Text(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::array<std::uint8_t, 20> Sha1(std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::vector<std::uint8_t> input;
    for (auto part : parts)
        input.insert(input.end(), part.begin(), part.end());
    std::array<std::uint8_t, 20> digest{};
    Platform::HashAlgorithmFactory::CreateSHA1()->ComputeHash(input, digest);
    return digest;
}

inline Common::InfoHash HashOf(std::uint8_t seed) {
    std::array<std::uint8_t, 20> bytes{};
    for (std::size_t n = 0; n < bytes.size(); ++n)
        bytes[n] = static_cast<std::uint8_t>(seed + 31 * n);
    return Common::InfoHash(bytes);
}

// The methods a side may be allowed, chosen by two bits.
inline EncryptionTypes AllowedBy(std::uint8_t bits) {
    constexpr EncryptionTypes choices[] = {EncryptionTypes::All, EncryptionTypes::RC4Full,
                                           EncryptionTypes::RC4Header | EncryptionTypes::PlainText,
                                           EncryptionTypes::RC4Header};
    return choices[bits & 3];
}

struct PeerKeys {
    std::array<std::uint8_t, 20> x{};
    Client::Encryption::DhKey y{};
    Client::Encryption::DhKey s{};

    PeerKeys() {
        for (std::size_t n = 0; n < x.size(); ++n)
            x[n] = static_cast<std::uint8_t>(0xA5 ^ (n * 29));
        y = Client::Encryption::ModPowCalculator::PublicKey(x);
    }
    // False when the other side's key cannot give a secret.
    bool Agree(std::span<const std::uint8_t> remoteY) {
        if (remoteY.size() != Client::Encryption::DhKeyLength ||
            !Client::Encryption::ModPowCalculator::IsValidPublicKey(remoteY))
            return false;
        s = Client::Encryption::ModPowCalculator::Calculate(remoteY, x);
        return true;
    }
    Client::Encryption::RC4 Cipher(std::string_view key, const Common::InfoHash& skey) const {
        return Client::Encryption::RC4(Sha1({Text(key), s, skey.Bytes()}));
    }
};

// Appends a length and a pad of at most 600 bytes taken from the input.
inline void AppendPad(Input& input, std::vector<std::uint8_t>& out, std::size_t length) {
    const auto bytes = input.Bytes(std::min<std::size_t>(length, 600));
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.resize(out.size() + std::min<std::size_t>(length, 600) - bytes.size(), 0);
}

// Ends the handshake the way the engine does once the step has completed:
// true when it succeeded; the failures it is meant to raise are false.
inline bool Succeeded(Client::Encryption::MseHandshake& handshake,
                      const std::shared_ptr<Client::Connections::AsyncResult>& result) {
    FUZZ_CHECK(result->IsCompleted());
    // HALVORN_FUZZ_VERBOSE=1 says how each input ended, to see what a corpus reaches.
    const bool verbose = std::getenv("HALVORN_FUZZ_VERBOSE") != nullptr;
    try {
        handshake.EndHandshake(result);
    } catch (const Platform::Exception& e) {
        if (verbose)
            std::fprintf(stderr, "handshake failed: %s\n", e.what());
        FUZZ_CHECK(handshake.SelectedEncryption() == EncryptionTypes::None);
        return false;
    }
    if (verbose)
        std::fprintf(stderr, "handshake succeeded\n");
    FUZZ_CHECK(handshake.Encryptor() != nullptr && handshake.Decryptor() != nullptr);
    return true;
}

} // namespace Kelvane::Fuzz
