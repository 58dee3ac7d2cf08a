/*
 * Checks the store of announced peers: expiry, refresh, its two size limits and random sampling.
 * Times are mostly passed in as offsets from one starting point, so half an hour passes without
 * waiting. Expired entries give up their room during later calls to the store, which is why the
 * counts are read after such a call.
 */
#include "dht/AnnouncedPeers.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace Kelvane::Dht;
using Kelvane::Platform::IPAddress;
using Kelvane::Platform::IPEndPoint;

namespace {

// Writes n big-endian into the last four bytes, so 999999 (0x000F423F) ends in 00 0F 42 3F and
// different numbers give different hashes.
NodeId Hash(std::uint32_t n) {
    std::vector<std::uint8_t> bytes(20, 0);
    for (int i = 0; i < 4; ++i)
        bytes[19 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return NodeId(bytes);
}

// The low 16 bits of n go into the address and the rest into the port: 2 gives port 1000, 0x10002
// the same address with port 1001.
IPEndPoint Peer(std::uint32_t n) {
    return IPEndPoint(IPAddress(0x0000007Fu | (n & 0xFFFF) << 8), 1000 + (n >> 16));
}

TEST(AnnouncedPeersTest, OneEntryPerEndpointRefreshedByEachAnnounce) {
    AnnouncedPeers store;
    const auto now = AnnouncedPeers::Clock::now();
    store.Add(Hash(1), Peer(1), now);
    store.Add(Hash(1), Peer(1), now + std::chrono::minutes(20));
    store.Add(Hash(1), Peer(2), now);
    EXPECT_EQ(store.PeerCount(), 2u);
    // Peer 2 expires 30 minutes after its announce; peer 1 was refreshed.
    const auto later = store.GetPeers(Hash(1), 100, now + std::chrono::minutes(31));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->size(), 1u);
    // Peer 1, refreshed at minute 20, expired at minute 50. This query also removes the emptied
    // hash, as the count below shows.
    EXPECT_FALSE(store.GetPeers(Hash(1), 100, now + std::chrono::minutes(60)));
    EXPECT_EQ(store.TorrentCount(), 0u);
    EXPECT_FALSE(store.GetPeers(Hash(9), 100, now));
}

TEST(AnnouncedPeersTest, HashesAndPeersAreCapped) {
    AnnouncedPeers store;
    const auto now = AnnouncedPeers::Clock::now();
    for (std::uint32_t i = 0; i < AnnouncedPeers::MaxTorrents; ++i)
        ASSERT_TRUE(store.Add(Hash(i), Peer(i), now));
    EXPECT_FALSE(store.Add(Hash(999999), Peer(1), now));
    // A full store still takes peers for a hash it already knows.
    EXPECT_TRUE(store.Add(Hash(3), Peer(77), now));
    // Once the old announces have expired, a new hash finds room.
    EXPECT_TRUE(store.Add(Hash(999999), Peer(1), now + std::chrono::minutes(31)));
    EXPECT_EQ(store.TorrentCount(), 1u);

    // The announces are one second apart, and none is 30 minutes old at the query below, so the
    // cap alone limits the result.
    for (std::uint32_t i = 0; i < AnnouncedPeers::MaxPeersPerTorrent + 50; ++i)
        store.Add(Hash(5), Peer(i), now + std::chrono::minutes(31) + std::chrono::seconds(i));
    const auto all = store.GetPeers(Hash(5), 100000, now + std::chrono::minutes(40));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), AnnouncedPeers::MaxPeersPerTorrent);
}

TEST(AnnouncedPeersTest, ARepliedSampleIsRandomAndDistinct) {
    AnnouncedPeers store;
    for (std::uint32_t i = 0; i < 300; ++i)
        store.Add(Hash(1), Peer(i));
    const auto first = store.GetPeers(Hash(1), 100);
    const auto second = store.GetPeers(Hash(1), 100);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), 100u);
    // A set drops duplicates, so its size of 100 proves the peers distinct.
    EXPECT_EQ(std::set(first->begin(), first->end()).size(), 100u);
    EXPECT_NE(*first, *second);
}

} // namespace
