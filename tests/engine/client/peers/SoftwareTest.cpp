/*
 * Checks how a peer id is turned into a client and a short id, by running a table of sample ids
 * through the Software constructor. It also pins the numeric values of some enumerators.
 */
#include "engine/client/peers/Software.hpp"

#include <gtest/gtest.h>

#include <string>

using Kelvane::Client::Client;
using Kelvane::Client::Software;

// An id of a known layout with an unknown code still yields its short id, while one of no known
// layout is returned whole as the short id.
TEST(SoftwareTest, ClientsAreToldFromTheirPeerIds) {
    struct Case {
        std::string peerId;
        Client client;
        std::string shortId;
    };
    // Several layouts overlap, so the order of recognition matters. The BitsOnWheels id has the
    // same dashes as the Azureus style but must give three letters, not six characters. The
    // BitComet literal is split in two because the letters after the hex escape would otherwise be
    // read as more of its digits.
    const Case cases[] = {
        // Azureus style, digits only.
        {"-TR3000-a1b2c3d4e5f6", Client::Transmission, "TR3000"},
        {"-qB4250-Xq8!z0aa1b2c", Client::qBittorrent, "qB4250"},
        {"-KV0600-012345678012", Client::Kelvane, "KV0600"},
        {"-AZ2060-abcdefghijkl", Client::Azureus, "AZ2060"},
        {"-LT2080-abcdefghijkl", Client::LibTorrent, "LT2080"},
        {"-A~0105-abcdefghijkl", Client::Ares, "A~0105"},
        {"-XX1234-abcdefghijkl", Client::Unknown, "XX1234"},
        // Azureus style with letters among the version characters.
        {"-lt0D80-abcdefghijkl", Client::LibTorrent, "lt0D80"},
        {"-UT355W-abcdefghijkl", Client::uTorrent, "UT355W"},
        {"-DE13F0-abcdefghijkl", Client::DelugeTorrent, "DE13F0"},
        // Shadow style.
        {"T03I----abcdefghijkl", Client::BitTornado, "T03I"},
        {"A310----abcdefghijkl", Client::ABC, "A310"},
        {"S587----abcdefghijkl", Client::ShadowsClient, "S587"},
        {"Z123----abcdefghijkl", Client::Unknown, "Z123"},
        // The oddities, in their order.
        {"M7-2-2--abcdefghijkl", Client::BitTorrent, "M"},
        {"M4-3-6--xyzxyzxyzxyz", Client::BitTorrent, "M"},
        {"exbc\x01\x02LORDabcdefghij", Client::BitLord, "lord"},
        {"exbc\x01\x02"
         "abcdefghijklmn",
         Client::BitComet, "BC"},
        {"XBT054d-abcdefghijkl", Client::XBTClient, "XBT"},
        {"OP1234abcdefghijklmn", Client::Opera, "OP"},
        {"-ML2.7.2-abcdefghijk", Client::MLDonkey, "ML"},
        {"-BOWA0C-abcdefghijkl", Client::BitsOnWheels, "BOW"},
        {"Q1-2-3--abcdefghijkl", Client::QueenBee, "Q"},
        // Web seeds and the unrecognisable.
        {"-WebSeed-12345678901", Client::WebSeed, "WebSeed"},
        {"abcdefghijklmnopqrst", Client::Unknown, "abcdefghijklmnopqrst"},
        {"", Client::Unknown, ""},
    };
    for (const auto& c : cases) {
        const Software software(c.peerId);
        EXPECT_EQ(software.client, c.client) << c.peerId;
        EXPECT_EQ(software.shortId, c.shortId) << c.peerId;
        EXPECT_EQ(software.peerId, c.peerId);
    }
}

// The values sampled run from the first to 55, so inserting or removing an enumerator in between
// shifts at least one of them and fails here.
TEST(SoftwareTest, EnumerationKeepsItsNumbers) {
    EXPECT_EQ(static_cast<int>(Client::ABC), 0);
    EXPECT_EQ(static_cast<int>(Client::Kelvane), 31);
    EXPECT_EQ(static_cast<int>(Client::Unknown), 48);
    EXPECT_EQ(static_cast<int>(Client::WebSeed), 52);
    EXPECT_EQ(static_cast<int>(Client::ZipTorrent), 55);
}
