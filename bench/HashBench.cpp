// SHA-1 over 16 KiB blocks: the engine's HashAlgorithm (made by the factory)
// against raw OpenSSL, one-shot and with a reused EVP_MD_CTX. The wrapper
// should stay within 5% of raw OpenSSL.
#include "platform/HashAlgorithmFactory.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using Kelvane::Platform::HashAlgorithmFactory;

// Times SHA-1 through the engine's hasher and through OpenSSL directly over the same repeated
// block, in two groups: one digest per block, and one digest per piece of sixteen blocks. Block
// data, and in most cases the hasher or context, are prepared outside the timed loop. Digests are
// kept alive for the optimiser but not compared with an expected value, so these functions measure
// speed and do not check results.
constexpr std::size_t BlockSize = 16384;
constexpr std::size_t BlocksPerPiece = 16; // a 256 KiB piece

// Fills a fixed pattern that starts 7, 138, 13 (2 * 131 + 7 = 269, cut to a byte) and repeats
// after 256 bytes.
std::vector<std::uint8_t> Block(std::size_t size) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return data;
}

// The algorithm is looked up once and kept in a static, so provider lookup stays out of the raw
// timings. Callers borrow the pointer and must not free it.
const EVP_MD* FetchedSha1() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

// One digest per 16 KiB block.

void WrapperIncremental(benchmark::State& state) {
    const auto block = Block(BlockSize);
    auto sha1 = HashAlgorithmFactory::CreateSHA1();
    std::array<std::uint8_t, 20> digest{};
    for (auto _ : state) {
        sha1->TransformBlock(block);
        // The hasher is made once for all iterations, so Hash has to both finish this digest and
        // leave the object ready for the next TransformBlock.
        sha1->Hash(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BlockSize));
}

void WrapperComputeHash(benchmark::State& state) {
    const auto block = Block(BlockSize);
    auto sha1 = HashAlgorithmFactory::CreateSHA1();
    std::array<std::uint8_t, 20> digest{};
    for (auto _ : state) {
        sha1->ComputeHash(block, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BlockSize));
}

void RawEvpOneShot(benchmark::State& state) {
    const auto block = Block(BlockSize);
    const EVP_MD* md = FetchedSha1();
    std::array<std::uint8_t, 20> digest{};
    unsigned int length = 0;
    for (auto _ : state) {
        // EVP_Digest sets up and releases a context within each call; RawEvpContextReuse leaves
        // that cost out.
        EVP_Digest(block.data(), block.size(), digest.data(), &length, md, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BlockSize));
}

void RawEvpContextReuse(benchmark::State& state) {
    const auto block = Block(BlockSize);
    const EVP_MD* md = FetchedSha1();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::array<std::uint8_t, 20> digest{};
    unsigned int length = 0;
    for (auto _ : state) {
        // A finished context accepts no more data until it is initialised again, so this must
        // precede the updates of each digest.
        EVP_DigestInit_ex2(context, md, nullptr);
        EVP_DigestUpdate(context, block.data(), block.size());
        EVP_DigestFinal_ex(context, digest.data(), &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BlockSize));
}

// A 256 KiB piece fed in 16 KiB blocks, one digest per piece: how piece hashing runs.

void WrapperPiece(benchmark::State& state) {
    const auto block = Block(BlockSize);
    std::array<std::uint8_t, 20> digest{};
    for (auto _ : state) {
        auto sha1 = HashAlgorithmFactory::CreateSHA1(); // one hasher per piece, as the disk loop does
        for (std::size_t i = 0; i < BlocksPerPiece; ++i)
            sha1->TransformBlock(block);
        sha1->Hash(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BlockSize * BlocksPerPiece));
}

// One context serves all pieces here, whereas WrapperPiece creates a hasher inside its timed loop.
// The gap between the two therefore includes that creation, spread over sixteen blocks.
void RawEvpPiece(benchmark::State& state) {
    const auto block = Block(BlockSize);
    const EVP_MD* md = FetchedSha1();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::array<std::uint8_t, 20> digest{};
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex2(context, md, nullptr);
        for (std::size_t i = 0; i < BlocksPerPiece; ++i)
            EVP_DigestUpdate(context, block.data(), block.size());
        EVP_DigestFinal_ex(context, digest.data(), &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BlockSize * BlocksPerPiece));
}

} // namespace

// Results to be compared share the prefix before the slash, so one name filter selects a whole
// group.
BENCHMARK(RawEvpOneShot)->Name("Sha1Block16K/RawEvpOneShot");
BENCHMARK(RawEvpContextReuse)->Name("Sha1Block16K/RawEvpContextReuse");
BENCHMARK(WrapperIncremental)->Name("Sha1Block16K/HashAlgorithmIncremental");
BENCHMARK(WrapperComputeHash)->Name("Sha1Block16K/HashAlgorithmComputeHash");
BENCHMARK(RawEvpPiece)->Name("Sha1Piece256K/RawEvpContextReuse");
BENCHMARK(WrapperPiece)->Name("Sha1Piece256K/HashAlgorithmFromFactory");
