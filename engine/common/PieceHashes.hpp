// PieceHashes: the expected SHA-1 of every piece of a torrent, the "pieces"
// string of its info dictionary cut into 20-byte hashes. The hash check and
// the completion of each downloaded piece test the piece's digest here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Kelvane::Common {

class PieceHashes {
public:
    static constexpr size_t HashLength = 20;

    PieceHashes() = default;
    // A length that is not a multiple of 20 is an ArgumentException naming "hashes".
    explicit PieceHashes(std::vector<uint8_t> hashes);

    int Count() const { return static_cast<int>(hashes_.size() / HashLength); }

    // Whether hash is the expected digest of piece hashIndex. A hash that is not
    // 20 bytes long is an ArgumentException "Hash must be 20 bytes in length"
    // naming "hash"; an index outside [0, Count) is an ArgumentOutOfRangeException
    // naming "hashIndex".
    bool IsValid(std::span<const uint8_t> hash, int hashIndex) const;
    // The expected digest of piece hashIndex (index checked as in IsValid).
    std::span<const uint8_t> ReadHash(int hashIndex) const;

    std::span<const uint8_t> Bytes() const { return hashes_; }

private:
    void CheckIndex(int hashIndex) const;

    std::vector<uint8_t> hashes_;
};

} // namespace Kelvane::Common
