/*
 * Checks that the encryption flags behave as a set of three bits under the combining operators,
 * and that a flag test passes on a partial match.
 */
#include "engine/client/encryption/EncryptionTypes.hpp"

#include <gtest/gtest.h>

using namespace Kelvane::Client::Encryption;

namespace {

TEST(EncryptionTypesTest, FlagsCombine) {
    EXPECT_EQ(EncryptionTypes::PlainText | EncryptionTypes::RC4Header | EncryptionTypes::RC4Full,
              EncryptionTypes::All);
    EXPECT_EQ(static_cast<int>(EncryptionTypes::All), 7);
    EXPECT_EQ(EncryptionTypes::All & EncryptionTypes::RC4Full, EncryptionTypes::RC4Full);
    // The complement stays within the three defined bits, so it compares equal to a plain
    // combination of the other two.
    EXPECT_EQ(~EncryptionTypes::PlainText, EncryptionTypes::RC4Header | EncryptionTypes::RC4Full);
    EXPECT_EQ(~EncryptionTypes::All, EncryptionTypes::None);

    auto allowed = EncryptionTypes::All;
    allowed &= ~EncryptionTypes::RC4Full; // what a failed encrypted attempt lowers a peer to
    EXPECT_EQ(allowed, EncryptionTypes::PlainText | EncryptionTypes::RC4Header);
    // One shared bit is enough: allowed holds RC4Header but not RC4Full, and the test against both
    // still passes.
    EXPECT_TRUE(HasFlag(allowed, EncryptionTypes::RC4Header | EncryptionTypes::RC4Full));
    EXPECT_FALSE(HasFlag(allowed, EncryptionTypes::RC4Full));
    allowed |= EncryptionTypes::RC4Full;
    allowed ^= EncryptionTypes::PlainText;
    EXPECT_EQ(allowed, EncryptionTypes::RC4Header | EncryptionTypes::RC4Full);
}

} // namespace
