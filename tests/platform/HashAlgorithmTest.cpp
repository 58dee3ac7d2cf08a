/*
 * Checks SHA-1 and MD5 objects against published digests and pins down how their running state
 * behaves. TransformBlock and TransformFinalBlock append input, and Hash returns the digest and
 * starts afresh, so one object can serve many messages in turn. ComputeHash works apart from that
 * running state. Further tests cover copying to an output buffer, range checks and use after
 * Dispose.
 */
#include "platform/HashAlgorithmFactory.hpp"

#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Kelvane::Platform;

namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (auto b : bytes) {
        // The high half of the byte comes first: 0xa9 gives 10, then 9, so "a9".
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The digest is in lower case because it is compared as text with the result of Hex.
struct Vector {
    HashAlgorithmKind kind;
    std::string input;
    std::string digest;
};

// FIPS 180 (SHA-1) and RFC 1321 (MD5) test suites.
const Vector vectors[] = {
    {HashAlgorithmKind::SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {HashAlgorithmKind::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {HashAlgorithmKind::SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {HashAlgorithmKind::SHA1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {HashAlgorithmKind::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {HashAlgorithmKind::MD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {HashAlgorithmKind::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {HashAlgorithmKind::MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {HashAlgorithmKind::MD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {HashAlgorithmKind::MD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {HashAlgorithmKind::MD5,
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

class HashVectorTest : public testing::TestWithParam<Vector> {};

TEST_P(HashVectorTest, OneShotIncrementalAndSplitAgree) {
    const auto& v = GetParam();
    const auto input = Bytes(v.input);
    auto hasher = HashAlgorithmFactory::Create(v.kind);
    ASSERT_NE(hasher, nullptr);
    EXPECT_EQ(hasher->HashSize(), v.kind == HashAlgorithmKind::SHA1 ? 20u : 16u);

    EXPECT_EQ(Hex(hasher->ComputeHash(input)), v.digest);

    // The same object is used on without Initialize. That works because ComputeHash leaves nothing
    // behind and each Hash below restarts it for the next round.
    hasher->TransformBlock(input);
    EXPECT_EQ(Hex(hasher->Hash()), v.digest) << "one block";

    // Split at odd sizes so that block boundaries of the algorithm fall mid-call.
    for (int chunk : {1, 7, 63, 64, 65, 16384}) {
        int offset = 0;
        const int size = static_cast<int>(input.size());
        // The strict comparison keeps the last piece, of 1 to chunk bytes, for
        // TransformFinalBlock. With "abc" and chunks of 1, the loop takes offsets 0 and 1 and the
        // tail starts at 2. Empty input skips the loop and ends with a tail of 0 bytes.
        while (size - offset > chunk) {
            // An empty output span asks for hashing without a copy; the return value is still the
            // number of bytes taken.
            EXPECT_EQ(hasher->TransformBlock(input, offset, chunk, std::span<std::uint8_t>(), 0), chunk);
            offset += chunk;
        }
        const auto tail = hasher->TransformFinalBlock(input, offset, size - offset);
        // The final call returns as many bytes as the tail has, not the digest, which is read
        // separately through Hash.
        EXPECT_EQ(tail.size(), static_cast<std::size_t>(size - offset));
        EXPECT_EQ(Hex(hasher->Hash()), v.digest) << "chunks of " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(Published, HashVectorTest, testing::ValuesIn(vectors));

TEST(HashAlgorithmTest, HashReadsAndRestarts) {
    auto sha1 = HashAlgorithmFactory::CreateSHA1();
    const auto abc = Bytes("abc");
    sha1->TransformBlock(abc);
    EXPECT_EQ(Hex(sha1->Hash()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Hex(sha1->Hash()), "da39a3ee5e6b4b0d3255bfef95601890afd80709")
        << "second reading is of nothing";

    sha1->TransformBlock(Bytes("garbage"));
    sha1->Initialize();
    sha1->TransformBlock(abc);
    std::vector<std::uint8_t> digest(20);
    // This form writes into the caller's buffer, which needs room for the 20 bytes of SHA-1.
    sha1->Hash(digest);
    EXPECT_EQ(Hex(digest), "a9993e364706816aba3e25717850c26c9cd0d89d") << "Initialize discards";
}

TEST(HashAlgorithmTest, ComputeHashLeavesTheRunningHashAlone) {
    auto sha1 = HashAlgorithmFactory::CreateSHA1();
    const auto abc = Bytes("abc");
    // Only "a" has been appended when the two ComputeHash calls run. Adding "bc" afterwards must
    // still give the digest of "abc".
    sha1->TransformBlock(abc, 0, 1, {}, 0);
    EXPECT_EQ(Hex(sha1->ComputeHash({})), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(Hex(sha1->ComputeHash(Bytes("xyz"))), "66b27417d37e024c46526c2f6d358a754fc552f3");
    sha1->TransformBlock(abc, 1, 2, {}, 0);
    EXPECT_EQ(Hex(sha1->Hash()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(HashAlgorithmTest, FinalBlockOfNothingChangesNothing) {
    auto md5 = HashAlgorithmFactory::CreateMD5();
    const auto abc = Bytes("abc");
    md5->TransformBlock(abc);
    // Offset 3 equals the size of the input, which is allowed as long as the count is 0.
    EXPECT_TRUE(md5->TransformFinalBlock(abc, 3, 0).empty());
    EXPECT_TRUE(md5->TransformFinalBlock({}, 0, 0).empty());
    EXPECT_EQ(Hex(md5->Hash()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(HashAlgorithmTest, TransformBlockCopiesExactlyItsRangeToAnotherBuffer) {
    auto sha1 = HashAlgorithmFactory::CreateSHA1();
    const auto input = Bytes("xxabcxx");
    std::vector<std::uint8_t> output(6, '.');
    // Input bytes 2 to 4 go to output indexes 1 to 3. The dots left on both sides show that
    // nothing else was written.
    EXPECT_EQ(sha1->TransformBlock(input, 2, 3, output, 1), 3);
    EXPECT_EQ(std::string(output.begin(), output.end()), ".abc..");
    EXPECT_EQ(Hex(sha1->Hash()), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // The same buffer as output: nothing is moved.
    auto same = Bytes("xxabcxx");
    // The output offset differs from the input offset, so a real copy would have turned the buffer
    // into "abcbcxx".
    sha1->TransformBlock(same, 2, 3, same, 0);
    EXPECT_EQ(std::string(same.begin(), same.end()), "xxabcxx");
    EXPECT_EQ(Hex(sha1->Hash()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(HashAlgorithmTest, RangesOutsideTheirBuffersAreRejectedBeforeHashing) {
    struct Case {
        int offset, count, outputSize, outputOffset;
        const char* param;
    };
    // The input has 4 bytes. Offset 2 with count 3 needs 5, so the count is blamed. The count is
    // also blamed when the output is too small: 2 bytes at output offset 2 do not fit into 3. Rows
    // with an output size of 0 concern the input alone.
    const Case cases[] = {
        {-1, 1, 0, 0, "inputOffset"},  {5, 0, 0, 0, "inputOffset"},  {0, -1, 0, 0, "inputCount"},
        {2, 3, 0, 0, "inputCount"},    {0, 4, 3, 0, "inputCount"},   {0, 2, 3, 2, "inputCount"},
        {0, 1, 3, -1, "outputOffset"}, {0, 1, 3, 4, "outputOffset"},
    };
    auto sha1 = HashAlgorithmFactory::CreateSHA1();
    const auto input = Bytes("abcd");
    for (const auto& c : cases) {
        std::vector<std::uint8_t> output(static_cast<std::size_t>(c.outputSize));
        try {
            sha1->TransformBlock(input, c.offset, c.count, output, c.outputOffset);
            // Reached only if no exception came, so a range wrongly accepted fails the test.
            ADD_FAILURE() << "accepted offset " << c.offset << " count " << c.count;
        } catch (const ArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.ParamName(), c.param) << "offset " << c.offset << " count " << c.count;
        }
    }
    EXPECT_THROW(sha1->TransformFinalBlock(input, 3, 2), ArgumentOutOfRangeException);
    // One byte less than a SHA-1 digest needs.
    std::vector<std::uint8_t> small(19);
    EXPECT_THROW(sha1->Hash(small), ArgumentException);
    // This is the digest of empty input, so none of the refused calls had appended anything before
    // it threw.
    EXPECT_EQ(Hex(sha1->Hash()), "da39a3ee5e6b4b0d3255bfef95601890afd80709") << "nothing was appended";
}

TEST(HashAlgorithmTest, UseAfterDisposeIsRefused) {
    SHA1 sha1;
    sha1.Dispose();
    EXPECT_THROW(sha1.TransformBlock(Bytes("a")), ObjectDisposedException);
    EXPECT_THROW(sha1.Hash(), ObjectDisposedException);
    EXPECT_THROW(sha1.ComputeHash(Bytes("a")), ObjectDisposedException);
    // A second Dispose must not throw, unlike the other calls on a disposed object.
    sha1.Dispose();
}

TEST(HashAlgorithmTest, ServiceProviderNamesAreTheSameAlgorithms) {
    SHA1CryptoServiceProvider sha1;
    MD5CryptoServiceProvider md5;
    EXPECT_EQ(Hex(sha1.ComputeHash(Bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Hex(md5.ComputeHash(Bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
}

} // namespace
