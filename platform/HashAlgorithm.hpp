// Message digests for the engine: piece hashes, info hashes, the allowed-fast
// set, DHT tokens and the encryption handshake. One object holds one running
// hash (fed with TransformBlock, read and restarted with Hash) and can also
// hash a whole buffer at once with ComputeHash without disturbing it.
//
// Built on OpenSSL 3's EVP digests: the algorithm is fetched once per process
// and each object keeps its own contexts, so feeding a block allocates nothing.
// An object is used by one thread at a time; get them from HashAlgorithmFactory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct evp_md_st;     // EVP_MD
struct evp_md_ctx_st; // EVP_MD_CTX

namespace Kelvane::Platform {

class HashAlgorithm {
public:
    virtual ~HashAlgorithm();
    HashAlgorithm(const HashAlgorithm&) = delete;
    HashAlgorithm& operator=(const HashAlgorithm&) = delete;

    // Digest length in bytes: 20 for SHA-1, 16 for MD5.
    std::size_t HashSize() const { return hashSize_; }

    // Appends the bytes to the running hash.
    void TransformBlock(std::span<const std::uint8_t> data);
    // Appends input[inputOffset, +inputCount); when output is a different buffer,
    // also copies that range to output at outputOffset. Returns inputCount.
    // Ranges outside their buffers are argument-out-of-range errors.
    int TransformBlock(std::span<const std::uint8_t> input, int inputOffset, int inputCount,
                       std::span<std::uint8_t> output, int outputOffset);
    // Appends the range and returns a copy of it (empty for a count of 0). It
    // does not finish the hash: read Hash() afterwards.
    std::vector<std::uint8_t> TransformFinalBlock(std::span<const std::uint8_t> input, int inputOffset,
                                                  int inputCount);

    // The digest of everything appended since the last reading; the running
    // hash then starts over empty, so one object serves piece after piece.
    std::vector<std::uint8_t> Hash();
    // The same into a caller's buffer of at least HashSize() bytes (no allocation).
    void Hash(std::span<std::uint8_t> digest);

    // Discards what was appended since the last reading.
    void Initialize();
    void Reset() { Initialize(); }

    // Digest of the whole buffer in one go; the running hash is left as it was.
    std::vector<std::uint8_t> ComputeHash(std::span<const std::uint8_t> data);
    void ComputeHash(std::span<const std::uint8_t> data, std::span<std::uint8_t> digest);

    // Releases the contexts; any later use is an object-disposed error.
    void Dispose();

protected:
    HashAlgorithm(const evp_md_st* algorithm, const char* name);

private:
    evp_md_ctx_st* Running();
    void Finish(evp_md_ctx_st* context, std::span<std::uint8_t> digest);

    const evp_md_st* algorithm_;
    const char* name_;
    std::size_t hashSize_;
    evp_md_ctx_st* running_ = nullptr; // the incremental hash, always initialised
    evp_md_ctx_st* oneShot_ = nullptr; // ComputeHash's own context, made on first use
    bool disposed_ = false;
};

class SHA1 : public HashAlgorithm {
public:
    SHA1();
};

class MD5 : public HashAlgorithm {
public:
    MD5();
};

// The names some callers know the same algorithms by.
class SHA1CryptoServiceProvider : public SHA1 {};
class MD5CryptoServiceProvider : public MD5 {};

} // namespace Kelvane::Platform
