// Hands out hash algorithm objects by kind, so no caller names a concrete
// class: the metainfo loader, piece hashing, the encryption handshake, the
// allowed-fast set and the DHT all ask here for a fresh object of their own.
//     auto sha1 = HashAlgorithmFactory::Create(HashAlgorithmKind::SHA1);
// Filled on first use with MD5 and SHA1; Register replaces an entry (tests
// may swap in their own implementation). Create may be called from any thread.
#pragma once

#include "platform/HashAlgorithm.hpp"

#include <memory>

namespace Kelvane::Platform {

enum class HashAlgorithmKind { MD5, SHA1 };

class HashAlgorithmFactory {
public:
    using Creator = std::unique_ptr<HashAlgorithm> (*)();

    // A null implementation is an argument-null error naming "specificType".
    static void Register(HashAlgorithmKind kind, Creator implementation);

    // A new object of the registered implementation, or null when none is registered.
    static std::unique_ptr<HashAlgorithm> Create(HashAlgorithmKind kind);

    // Shorthands for the two kinds the engine uses.
    static std::unique_ptr<HashAlgorithm> CreateSHA1() { return Create(HashAlgorithmKind::SHA1); }
    static std::unique_ptr<HashAlgorithm> CreateMD5() { return Create(HashAlgorithmKind::MD5); }
};

} // namespace Kelvane::Platform
