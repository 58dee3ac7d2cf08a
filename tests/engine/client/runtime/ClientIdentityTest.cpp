/*
 * Checks that the client prefix carries exactly four version characters between "-KV" and "-", and
 * that the default prefix is built from the package version.
 */
#include "engine/client/runtime/ClientIdentity.hpp"

#include <gtest/gtest.h>

namespace {

using namespace Kelvane;

TEST(ClientIdentityTest, PrefixCutsOrPadsTheVersionToFourCharacters) {
    struct Case {
        Client::PackageVersion version;
        const char* prefix;
    };
    const Case cases[] = {
        {{2, 3, 41, 0}, "-KV2341-"},
        {{1, 0, 0, 0}, "-KV1000-"},
        {{10, 12, 3, 4}, "-KV1012-"},
        {{0, 6, 0, 0}, "-KV0600-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Client::ClientIdentity::CreateClientPrefix(c.version), c.prefix);
    EXPECT_EQ(Client::ClientIdentity::ClientPrefix(),
              Client::ClientIdentity::CreateClientPrefix(Client::ClientIdentity::PackageVersion()));
}

} // namespace
