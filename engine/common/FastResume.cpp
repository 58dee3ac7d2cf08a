/*
 * Converts between a torrent's verified-piece record and its bencoded dictionary. Both reading
 * constructors run ReadInfoHash first, which checks the version and the presence of the keys, and
 * then ReadBitfield, which relies on those checks. A failure in either throws out of the
 * constructor, so no half-read record exists. Encode writes the same four keys that reading
 * demands.
 */
#include "engine/common/FastResume.hpp"

#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/bencoding/BEncodedString.hpp"
#include "engine/common/Exceptions.hpp"

#include <fmt/format.h>

#include <climits>

namespace Kelvane::Common {

using BEncoding::BEncodedDictionary;
using BEncoding::BEncodedNumber;
using BEncoding::BEncodedString;
using BEncoding::BEncodedValue;

namespace {

constexpr std::string_view VersionKey = "version";
constexpr std::string_view InfoHashKey = "infohash";
constexpr std::string_view BitfieldKey = "bitfield";
constexpr std::string_view BitfieldLengthKey = "bitfield_length";

// A value from the record, cut short for a message.
std::string ValueText(const BEncodedValue& value) {
    std::string text = value.ToString();
    return text.size() <= 64 ? text : text.substr(0, 64) + "...";
}

void CheckPresent(const BEncodedDictionary& dictionary, std::string_view key) {
    if (!dictionary.ContainsKey(key))
        throw TorrentException(fmt::format("Invalid FastResume data. Key '{}' was not present", key));
}

// Find's result is used without a null test, so the key must already have passed CheckPresent. A
// null from the conversion is reported as a value of the wrong kind.
template <typename T>
const T& Require(const BEncodedDictionary& dictionary, std::string_view key, std::string_view kind) {
    const auto* value = dictionary.Find(key)->As<T>();
    if (value == nullptr)
        throw TorrentException(
            fmt::format("Invalid FastResume data. The value of '{}' is not a {}", key, kind));
    return *value;
}

} // namespace

FastResume::FastResume(const Common::InfoHash& infoHash, const Common::BitField& bitfield)
    : infoHash_(infoHash), bitfield_(bitfield) {}

// Members are initialised in the order the class declares them, so infoHash_ must stay declared
// before bitfield_: ReadBitfield does not check that its keys are present.
FastResume::FastResume(const BEncodedDictionary& dictionary)
    : infoHash_(ReadInfoHash(dictionary)), bitfield_(ReadBitfield(dictionary, std::nullopt)) {}

FastResume::FastResume(const BEncodedDictionary& dictionary, int pieceCount)
    : infoHash_(ReadInfoHash(dictionary)), bitfield_(ReadBitfield(dictionary, pieceCount)) {}

InfoHash FastResume::ReadInfoHash(const BEncodedDictionary& dictionary) {
    // Tested before the other keys, so a record of another version is reported as such even if it
    // also lacks some of them.
    CheckContent(dictionary, VersionKey, BEncodedNumber(Version));
    for (auto key : {InfoHashKey, BitfieldKey, BitfieldLengthKey})
        CheckPresent(dictionary, key);
    return Common::InfoHash(Require<BEncodedString>(dictionary, InfoHashKey, "string").Bytes());
}

BitField FastResume::ReadBitfield(const BEncodedDictionary& dictionary, std::optional<int> pieceCount) {
    const int64_t length = Require<BEncodedNumber>(dictionary, BitfieldLengthKey, "number").Number();
    const auto& bytes = Require<BEncodedString>(dictionary, BitfieldKey, "string");
    // Compared in 64 bits, before any narrowing, so a huge stored count cannot wrap round to
    // match. Without a piece count the step is skipped and only the range test below limits the
    // length.
    if (pieceCount && length != *pieceCount)
        throw Platform::ArgumentException("The fast resume data does not match this torrent",
                                          "fastResumeData");
    // Must precede both the rounding below, which could overflow for an extreme length, and the
    // cast to int.
    if (length < 0 || length > INT_MAX)
        throw Platform::ArgumentOutOfRangeException("length");
    // The count is the file's word: it is held against the bytes that are there
    // before any field of that size is made.
    const int64_t needed = (length + 7) / 8;
    // Ten pieces need (10 + 7) / 8 = 2 bytes. A longer string is accepted, as FromArray reads only
    // the bytes it needs; a shorter one is caught here and reported as bad resume data rather than
    // as FromArray's range error.
    if (static_cast<int64_t>(bytes.Size()) < needed)
        throw TorrentException(
            fmt::format("Invalid FastResume data. The value of '{}' holds {} bytes where {} "
                        "pieces need {}",
                        BitfieldKey, bytes.Size(), length, needed));
    Common::BitField bitfield(static_cast<int>(length));
    bitfield.FromArray(bytes.Bytes(), 0);
    return bitfield;
}

void FastResume::CheckContent(const BEncodedDictionary& dictionary, std::string_view key,
                              const BEncodedValue& expected) {
    // Has to come first, as the line below dereferences what Find returns.
    CheckPresent(dictionary, key);
    const BEncodedValue& value = *dictionary.Find(key);
    if (!value.Equals(expected))
        throw TorrentException(
            fmt::format("Invalid FastResume data. The value of '{}' was '{}' instead of '{}'", key,
                        ValueText(value), ValueText(expected)));
}

BEncodedDictionary FastResume::Encode() const {
    BEncodedDictionary dictionary;
    dictionary.Add(VersionKey, std::make_shared<BEncodedNumber>(Version));
    dictionary.Add(InfoHashKey, std::make_shared<BEncodedString>(infoHash_.Bytes()));
    dictionary.Add(BitfieldKey, std::make_shared<BEncodedString>(bitfield_.ToByteArray()));
    // Stored separately because the packed bytes do not reveal the exact count: 9 and 16 pieces
    // both take 2 bytes.
    dictionary.Add(BitfieldLengthKey, std::make_shared<BEncodedNumber>(bitfield_.Length()));
    return dictionary;
}

} // namespace Kelvane::Common
