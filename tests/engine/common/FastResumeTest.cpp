/*
 * Checks that resume data, an info hash with a bit field of pieces, survives the trip to a
 * bencoded dictionary and back, and that damaged dictionaries are refused with the right error.
 * Records are written as bencoded text, decoded by Record and passed to the FastResume
 * constructor, which does the checking. The expected exception type and text show which check
 * fired, so the tests also fix the order of the checks. A second constructor argument gives the
 * piece count the record has to match.
 */
#include "engine/common/FastResume.hpp"

#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/bencoding/BEncodedString.hpp"
#include "engine/common/Exceptions.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace Kelvane::BEncoding;
using namespace Kelvane::Common;

namespace {

std::vector<uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Yields the letters A to T, the same 20 bytes the records below spell out as text.
InfoHash SomeHash() {
    std::array<uint8_t, 20> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>('A' + i);
    return InfoHash(bytes);
}

// The stored form with its fields given as bencoded text, for damaged records.
std::shared_ptr<BEncodedDictionary> Record(std::string_view text) {
    // The text must itself be valid bencoding with its keys in order, so that a refusal comes from
    // FastResume and not from the decoder.
    return BEncodedValue::Decode<BEncodedDictionary>(Bytes(text));
}

} // namespace

TEST(FastResumeTest, EncodesToTheStoredBytes) {
    BitField bits(10);
    bits.Set(0, true).Set(9, true);
    FastResume record(SomeHash(), bits);

    // Bits 0 and 9 of 10 pack to 0x80 0x40, and the keys stand in sorted order as bencoding
    // requires.
    const auto expected = Bytes(std::string("d8:bitfield2:\x80\x40") +
                                "15:bitfield_lengthi10e8:infohash20:ABCDEFGHIJKLMNOPQRST7:versioni1ee");
    // The first Encode builds the dictionary, the second turns it into bytes.
    const auto encoded = record.Encode().Encode();
    EXPECT_EQ(encoded, expected);

    // The size is passed along because the bytes have no terminating null.
    FastResume decoded(
        *Record(std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size())));
    EXPECT_EQ(decoded.InfoHash(), SomeHash());
    EXPECT_EQ(decoded.Bitfield(), bits);
}

TEST(FastResumeTest, RoundTripsAnyPieceCount) {
    std::mt19937 random(7);
    // No pieces at all, then counts on both sides of the 8 and 32 bit boundaries, then a larger
    // field.
    for (int length : {0, 1, 7, 8, 9, 32, 33, 1000}) {
        BitField bits(length);
        for (int i = 0; i < length; ++i)
            bits.Set(i, random() % 2 == 1);
        const auto bytes = FastResume(SomeHash(), bits).Encode().Encode();
        FastResume back(*BEncodedValue::Decode<BEncodedDictionary>(bytes));
        EXPECT_EQ(back.Bitfield(), bits) << length;
        EXPECT_EQ(back.Bitfield().TrueCount(), bits.TrueCount());
    }
}

TEST(FastResumeTest, SpareBitsInTheLastByteAreDropped) {
    // The literal is split before the 15 because a hex escape takes in every hex digit that
    // follows it; joined up, the 1 and 5 would become part of the last byte.
    FastResume record(*Record("d8:bitfield2:\xff\xff"
                              "15:bitfield_lengthi10e8:infohash20:ABCDEFGHIJKLMNOPQRST"
                              "7:versioni1ee"));
    EXPECT_EQ(record.Bitfield().TrueCount(), 10);
    EXPECT_EQ(record.Bitfield().ToByteArray(), (std::vector<uint8_t>{0xFF, 0xC0}));
}

TEST(FastResumeTest, DamagedRecordsAreRefused) {
    // Can be put between bitfield_length and version without breaking the key order.
    const std::string hash = "8:infohash20:ABCDEFGHIJKLMNOPQRST";
    struct Case {
        std::string record;
        std::string message;
    };
    // Each record departs from a good one in a single respect: a wrong version, a missing key, a
    // value of the wrong type or too few bytes. A version stored as the string 1 is refused
    // although it prints like the number, hence the odd text "was '1' instead of '1'". The value
    // "le" is an empty list in place of the hash.
    const Case cases[] = {
        {"d8:bitfield1:\x80"
         "15:bitfield_lengthi1e" +
             hash + "7:versioni2ee",
         "Invalid FastResume data. The value of 'version' was '2' instead of '1'"},
        {"d8:bitfield1:\x80"
         "15:bitfield_lengthi1e" +
             hash + "7:version1:1e",
         "Invalid FastResume data. The value of 'version' was '1' instead of '1'"},
        {"d8:bitfield1:\x80"
         "15:bitfield_lengthi1e" +
             hash + "e",
         "Invalid FastResume data. Key 'version' was not present"},
        {"d15:bitfield_lengthi1e" + hash + "7:versioni1ee",
         "Invalid FastResume data. Key 'bitfield' was not present"},
        {"d8:bitfield1:\x80" + hash + "7:versioni1ee",
         "Invalid FastResume data. Key 'bitfield_length' was not present"},
        {"d8:bitfield1:\x80"
         "15:bitfield_lengthi1e7:versioni1ee",
         "Invalid FastResume data. Key 'infohash' was not present"},
        {"d8:bitfieldi1e15:bitfield_lengthi1e" + hash + "7:versioni1ee",
         "Invalid FastResume data. The value of 'bitfield' is not a string"},
        {"d8:bitfield1:\x80"
         "15:bitfield_length1:1" +
             hash + "7:versioni1ee",
         "Invalid FastResume data. The value of 'bitfield_length' is not a number"},
        {"d8:bitfield1:\x80"
         "15:bitfield_lengthi1e8:infohashle7:versioni1ee",
         "Invalid FastResume data. The value of 'infohash' is not a string"},
        // The piece count is checked against the bytes before a field of that
        // size is made: a record cannot make us allocate what it does not hold.
        {"d8:bitfield1:\x80"
         "15:bitfield_lengthi9e" +
             hash + "7:versioni1ee",
         "Invalid FastResume data. The value of 'bitfield' holds 1 bytes where 9 pieces need 2"},
        {"d8:bitfield0:15:bitfield_lengthi2147483647e" + hash + "7:versioni1ee",
         "Invalid FastResume data. The value of 'bitfield' holds 0 bytes where 2147483647 pieces need "
         "268435456"},
    };
    for (const auto& c : cases) {
        try {
            FastResume record(*Record(c.record));
            ADD_FAILURE() << "accepted " << c.record;
        } catch (const TorrentException& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }

    // One below zero and one above the largest int. Both are reported as a bad length, not as a
    // TorrentException, so a caller has to expect either type.
    for (const char* length : {"i-1e", "i2147483648e"}) {
        try {
            FastResume record(
                *Record("d8:bitfield0:15:bitfield_length" + std::string(length) + hash + "7:versioni1ee"));
            ADD_FAILURE() << length;
        } catch (const Kelvane::Platform::ArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.ParamName(), "length");
        }
    }
    // Zero pieces in zero bytes pass the size check, so the refusal comes from the hash being 3
    // bytes instead of 20.
    EXPECT_THROW(FastResume(*Record("d8:bitfield0:15:bitfield_lengthi0e8:infohash3:abc7:versioni1ee")),
                 Kelvane::Platform::ArgumentException);
}

TEST(FastResumeTest, ACountOtherThanTheTorrentsIsRefusedFirst) {
    const std::string hash = "8:infohash20:ABCDEFGHIJKLMNOPQRST";
    const std::string tail = hash + "7:versioni1ee";
    // Read for a torrent of 10 pieces: the claim is held against the torrent
    // before the bytes or any field of that size are looked at.
    for (const std::string length : {"i11e", "i9e", "i2147483647e", "i-1e", "i0e"}) {
        try {
            FastResume record(*Record("d8:bitfield2:\x80\x40"
                                      "15:bitfield_length" +
                                      length + tail),
                              10);
            ADD_FAILURE() << length;
        } catch (const Kelvane::Platform::ArgumentException& e) {
            EXPECT_STREQ(e.what(), "The fast resume data does not match this torrent") << length;
            EXPECT_EQ(e.ParamName(), "fastResumeData");
        }
    }
    FastResume record(*Record("d8:bitfield2:\x80\x40"
                              "15:bitfield_lengthi10e" +
                              tail),
                      10);
    // The claim of 10 matches, and 0x80 0x40 gives bits 0 and 9, hence two pieces.
    EXPECT_EQ(record.Bitfield().Length(), 10);
    EXPECT_EQ(record.Bitfield().TrueCount(), 2);
    // The other checks still come first, in the order of the record.
    EXPECT_THROW(FastResume(*Record("d8:bitfield2:\x80\x40"
                                    "15:bitfield_lengthi10e" +
                                    hash + "7:versioni2ee"),
                            10),
                 TorrentException);
}
