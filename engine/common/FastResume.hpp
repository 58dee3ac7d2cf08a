// FastResume: the record that lets a torrent skip its full hash check after a
// restart: which pieces were verified, for which info hash. The app keeps it
// as a small bencoded file per torrent:
//     d8:bitfield<n+7/8 bytes>15:bitfield_lengthi<n>e8:infohash20:<hash>7:versioni1ee
// and hands it back to TorrentManager::LoadFastResume at the next start.
//
// A record holds its own copy of the bits, taken when it is made, so encoding
// it never races the engine loop that keeps changing the torrent's bit field.
#pragma once

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/InfoHash.hpp"

#include <optional>
#include <string_view>

namespace Kelvane::Common {

class FastResume {
public:
    static constexpr int64_t Version = 1;

    FastResume(const Common::InfoHash& infoHash, const Common::BitField& bitfield);
    // Reads a stored record. A missing key, another version, a value of the
    // wrong kind or too few bitfield bytes for the piece count is a
    // TorrentException "Invalid FastResume data. ..."; an "infohash" that is not
    // 20 bytes is InfoHash's ArgumentException; a negative or too large
    // "bitfield_length" is an ArgumentOutOfRangeException naming "length".
    explicit FastResume(const BEncoding::BEncodedDictionary& dictionary);
    // Reads a stored record meant for a torrent of pieceCount pieces: a record
    // that claims another count is refused before anything is sized for it, with
    // the ArgumentException "The fast resume data does not match this torrent"
    // naming "fastResumeData" that LoadFastResume would give. Other failures as
    // above.
    FastResume(const BEncoding::BEncodedDictionary& dictionary, int pieceCount);

    const Common::InfoHash& InfoHash() const { return infoHash_; }
    const Common::BitField& Bitfield() const { return bitfield_; }

    // The stored form: "bitfield", "bitfield_length", "infohash", "version".
    BEncoding::BEncodedDictionary Encode() const;

    // Fails unless dictionary holds key with a value equal to expected.
    static void CheckContent(const BEncoding::BEncodedDictionary& dictionary, std::string_view key,
                             const BEncoding::BEncodedValue& expected);

private:
    // Checks the version and the keys first, as a record is read in that order.
    static Common::InfoHash ReadInfoHash(const BEncoding::BEncodedDictionary& dictionary);
    static Common::BitField ReadBitfield(const BEncoding::BEncodedDictionary& dictionary,
                                         std::optional<int> pieceCount);

    Common::InfoHash infoHash_;
    Common::BitField bitfield_;
};

} // namespace Kelvane::Common
