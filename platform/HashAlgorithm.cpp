/*
 * Computes SHA-1 and MD5 digests through OpenSSL's EVP interface. An object keeps two contexts:
 * one gathers blocks until the digest is read, the other serves whole-buffer hashes so the first
 * is not disturbed. Finish ends either of them and at once restarts it for the next message. Uses
 * of the contexts first go through Running(), which rejects a disposed object.
 */
#include "platform/HashAlgorithm.hpp"

#include "platform/Exceptions.hpp"

#include <cstring>
#include <openssl/evp.h>
#include <string>

namespace Kelvane::Platform {

namespace {

// Fetched once per process: fetching is a provider lookup, far dearer than a digest of a block.
// Kept for the life of the process.
const EVP_MD* Fetch(const char* name) {
    EVP_MD* algorithm = EVP_MD_fetch(nullptr, name, nullptr);
    if (!algorithm)
        throw Exception(std::string("The hash algorithm ") + name + " is not available");
    return algorithm;
}

const EVP_MD* Sha1Algorithm() {
    // A function static is set up once even when threads race. If Fetch throws, it stays unset and
    // the next call tries again.
    static const EVP_MD* algorithm = Fetch("SHA1");
    return algorithm;
}

const EVP_MD* Md5Algorithm() {
    static const EVP_MD* algorithm = Fetch("MD5");
    return algorithm;
}

// Returns a context ready for updates; the caller owns it. Freeing a null context does nothing, so
// one branch covers both failures.
EVP_MD_CTX* NewContext(const EVP_MD* algorithm) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context || EVP_DigestInit_ex2(context, algorithm, nullptr) != 1) {
        EVP_MD_CTX_free(context);
        throw Exception("Could not start a hash");
    }
    return context;
}

void CheckRange(std::size_t size, int offset, int count, const char* offsetName, const char* countName) {
    if (offset < 0 || static_cast<std::size_t>(offset) > size)
        throw ArgumentOutOfRangeException(offsetName);
    if (count < 0 || static_cast<std::size_t>(count) > size - static_cast<std::size_t>(offset))
        throw ArgumentOutOfRangeException(countName);
}

} // namespace

// The members are set in the order of their declaration, and running_ comes last of these, so a
// throw from NewContext leaves nothing to release. The name is kept as a pointer, so it must
// outlive the object, as the literals passed below do.
HashAlgorithm::HashAlgorithm(const evp_md_st* algorithm, const char* name)
    : algorithm_(algorithm), name_(name), hashSize_(static_cast<std::size_t>(EVP_MD_get_size(algorithm))),
      running_(NewContext(algorithm)) {}

HashAlgorithm::~HashAlgorithm() {
    Dispose();
}

// Freeing null does nothing, so this may run again from the destructor and also copes with a
// oneShot_ that was never made.
void HashAlgorithm::Dispose() {
    EVP_MD_CTX_free(running_);
    EVP_MD_CTX_free(oneShot_);
    running_ = nullptr;
    oneShot_ = nullptr;
    disposed_ = true;
}

evp_md_ctx_st* HashAlgorithm::Running() {
    if (disposed_)
        throw ObjectDisposedException(name_);
    return running_;
}

void HashAlgorithm::Finish(evp_md_ctx_st* context, std::span<std::uint8_t> digest) {
    // OpenSSL writes the full digest without knowing the size of the buffer, so the size must be
    // checked before the final step.
    if (digest.size() < hashSize_)
        throw ArgumentException("The digest buffer is too small", "digest");
    unsigned int length = 0;
    // Restarting on the same context keeps its provider state: no allocation.
    if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1 ||
        EVP_DigestInit_ex2(context, algorithm_, nullptr) != 1)
        throw Exception("Could not finish a hash");
}

void HashAlgorithm::TransformBlock(std::span<const std::uint8_t> data) {
    if (EVP_DigestUpdate(Running(), data.data(), data.size()) != 1)
        throw Exception("Could not hash a block");
}

int HashAlgorithm::TransformBlock(std::span<const std::uint8_t> input, int inputOffset, int inputCount,
                                  std::span<std::uint8_t> output, int outputOffset) {
    // Both ranges are checked before any byte is hashed, so a bad range leaves the running hash as
    // it was.
    CheckRange(input.size(), inputOffset, inputCount, "inputOffset", "inputCount");
    // An empty output, or one that starts at the same address as input, means no copy;
    // outputOffset is then neither used nor checked.
    const bool copy = !output.empty() && output.data() != input.data();
    if (copy)
        CheckRange(output.size(), outputOffset, inputCount, "outputOffset", "inputCount");
    const auto range =
        input.subspan(static_cast<std::size_t>(inputOffset), static_cast<std::size_t>(inputCount));
    TransformBlock(range);
    // With inputOffset 2, inputCount 4 and outputOffset 6, bytes 2 to 5 land at 6 to 9. memmove is
    // needed because two different spans may still overlap.
    if (copy && !range.empty())
        std::memmove(output.data() + outputOffset, range.data(), range.size());
    return inputCount;
}

std::vector<std::uint8_t> HashAlgorithm::TransformFinalBlock(std::span<const std::uint8_t> input,
                                                             int inputOffset, int inputCount) {
    CheckRange(input.size(), inputOffset, inputCount, "inputOffset", "inputCount");
    const auto range =
        input.subspan(static_cast<std::size_t>(inputOffset), static_cast<std::size_t>(inputCount));
    TransformBlock(range);
    // The copy is made from the input; the digest has to be fetched with Hash().
    return {range.begin(), range.end()};
}

std::vector<std::uint8_t> HashAlgorithm::Hash() {
    std::vector<std::uint8_t> digest(hashSize_);
    Hash(digest);
    return digest;
}

void HashAlgorithm::Hash(std::span<std::uint8_t> digest) {
    Finish(Running(), digest);
}

// Starting the context again drops the bytes gathered so far, without making a new context.
void HashAlgorithm::Initialize() {
    if (EVP_DigestInit_ex2(Running(), algorithm_, nullptr) != 1)
        throw Exception("Could not start a hash");
}

std::vector<std::uint8_t> HashAlgorithm::ComputeHash(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> digest(hashSize_);
    ComputeHash(data, digest);
    return digest;
}

void HashAlgorithm::ComputeHash(std::span<const std::uint8_t> data, std::span<std::uint8_t> digest) {
    Running(); // the disposed check
    // Made on the first call, so objects used only for running hashes never pay for a second
    // context. Later calls reuse it, since Finish leaves it restarted.
    if (!oneShot_)
        oneShot_ = NewContext(algorithm_);
    if (EVP_DigestUpdate(oneShot_, data.data(), data.size()) != 1)
        throw Exception("Could not hash a block");
    Finish(oneShot_, digest);
}

SHA1::SHA1() : HashAlgorithm(Sha1Algorithm(), "SHA1") {}

MD5::MD5() : HashAlgorithm(Md5Algorithm(), "MD5") {}

} // namespace Kelvane::Platform
