/*
 * Holds the piece digests as one flat byte array and finds piece n's digest at byte n * 20. The
 * constructor settles the size rules once, so later lookups need just an index check. IsValid gets
 * its expected digest through ReadHash, which does that check.
 */
#include "engine/common/PieceHashes.hpp"

#include "platform/Exceptions.hpp"

#include <algorithm>
#include <climits>
#include <string>

namespace Kelvane::Common {

PieceHashes::PieceHashes(std::vector<uint8_t> hashes) : hashes_(std::move(hashes)) {
    if (hashes_.size() % HashLength != 0)
        throw Platform::ArgumentException("The piece hashes must be a whole number of 20-byte hashes",
                                          "hashes");
    // Count() casts this quotient to int, so a larger number would come out wrong there and in
    // CheckIndex.
    if (hashes_.size() / HashLength > static_cast<size_t>(INT_MAX))
        throw Platform::ArgumentException("Too many piece hashes", "hashes");
}

void PieceHashes::CheckIndex(int hashIndex) const {
    if (hashIndex < 0 || hashIndex >= Count())
        throw Platform::ArgumentOutOfRangeException("hashIndex", "hashIndex must be between 0 and " +
                                                                     std::to_string(Count()));
}

bool PieceHashes::IsValid(std::span<const uint8_t> hash, int hashIndex) const {
    if (hash.size() != HashLength)
        throw Platform::ArgumentException("Hash must be " + std::to_string(HashLength) + " bytes in length",
                                          "hash");
    auto expected = ReadHash(hashIndex);
    return std::equal(hash.begin(), hash.end(), expected.begin());
}

std::span<const uint8_t> PieceHashes::ReadHash(int hashIndex) const {
    CheckIndex(hashIndex);
    // Piece 2 starts at byte 40. The span points into hashes_, so it must not outlive this object.
    return std::span<const uint8_t>(hashes_).subspan(static_cast<size_t>(hashIndex) * HashLength, HashLength);
}

} // namespace Kelvane::Common
