/*
 * Runs two typed tests over both encryption classes that leave bytes untouched, so each has to
 * meet the same IEncryption contract: a call with a valid range changes nothing, and a range
 * outside the buffer still throws although no byte would be altered.
 */
#include "engine/client/encryption/PlainTextEncryption.hpp"
#include "engine/client/encryption/RC4HeaderEncryption.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

using namespace Kelvane::Client::Encryption;

namespace {

template <typename T> class PassThroughTest : public testing::Test {};

using PassThroughKinds = testing::Types<PlainTextEncryption, RC4HeaderEncryption>;
TYPED_TEST_SUITE(PassThroughTest, PassThroughKinds);

TYPED_TEST(PassThroughTest, BytesStayAsTheyWere) {
    std::unique_ptr<IEncryption> cipher = std::make_unique<TypeParam>();
    std::vector<std::uint8_t> buffer(256);
    std::iota(buffer.begin(), buffer.end(), 0);
    const auto original = buffer;
    cipher->Encrypt(buffer);
    cipher->Decrypt(buffer, 10, 100);
    // An offset equal to the size is valid while the count is 0; one past it, as with offset 9 of
    // 8 below, is refused.
    cipher->Encrypt(buffer, 256, 0);
    EXPECT_EQ(buffer, original);

    TypeParam direct;
    direct.Encrypt(buffer, 0, 256);
    EXPECT_EQ(buffer, original);
}

TYPED_TEST(PassThroughTest, RangesOutsideTheBufferAreRefused) {
    TypeParam cipher;
    std::vector<std::uint8_t> buffer(8);
    EXPECT_THROW(cipher.Encrypt(buffer, -1, 1), Kelvane::Platform::ArgumentOutOfRangeException);
    EXPECT_THROW(cipher.Decrypt(buffer, 4, 5), Kelvane::Platform::ArgumentOutOfRangeException);
    EXPECT_THROW(cipher.Decrypt(buffer, 9, 0), Kelvane::Platform::ArgumentOutOfRangeException);
}

} // namespace
