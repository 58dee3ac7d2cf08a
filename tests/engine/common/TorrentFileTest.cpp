/*
 * Checks how a file entry derives its defaults, its piece range and the bit fields sized from that
 * range. The range is inclusive at both ends, so its length is end - start + 1. The selector, by
 * contrast, spans the whole torrent and is created on first request.
 */
#include "engine/common/TorrentFile.hpp"

#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

using namespace Kelvane::Common;
using Kelvane::Platform::ArgumentOutOfRangeException;

TEST(TorrentFileTest, ConstructorsFillTheGaps) {
    TorrentFile plain("a/b", 10);
    EXPECT_EQ(plain.FullPath(), "a/b");
    EXPECT_EQ(plain.StartPieceIndex(), 0);
    EXPECT_EQ(plain.EndPieceIndex(), 0);
    EXPECT_EQ(plain.BitField().Length(), 1);
    EXPECT_FALSE(plain.MD5().has_value());

    TorrentFile ranged("a", 10, "/save/a", 3, 7, std::vector<uint8_t>{1, 2});
    EXPECT_EQ(ranged.FullPath(), "/save/a");
    // 7 - 3 + 1 = 5 pieces.
    EXPECT_EQ(ranged.BitField().Length(), 5);
    EXPECT_EQ(ranged.MD5(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(ranged.ToString(), "File: a StartIndex: 3 EndIndex: 7");

    // An end one below the start gives length 0 and is allowed; 4 to 2 would give -1 and is
    // refused.
    EXPECT_EQ(TorrentFile("empty", 0, 4, 3).BitField().Length(), 0);
    try {
        TorrentFile("bad", 1, 4, 2);
        ADD_FAILURE() << "a range ending before it starts was accepted";
    } catch (const ArgumentOutOfRangeException& e) {
        EXPECT_EQ(e.ParamName(), "length");
    }
}

TEST(TorrentFileTest, SelectorIsMadeOnceForTheWholeTorrent) {
    TorrentFile file("a", 10, 2, 4);
    try {
        // Pieces 2 to 4 need at least 5 bits.
        file.GetSelector(4);
        ADD_FAILURE() << "a selector shorter than the file's range was made";
    } catch (const ArgumentOutOfRangeException& e) {
        EXPECT_EQ(e.ParamName(), "index");
    }
    const BitField& selector = file.GetSelector(8);
    EXPECT_EQ(selector.ToString(), "F F T T T F F F");
    EXPECT_EQ(selector.TrueCount(), 3);
    // Same address: once made, the selector is returned as it is and the new size is ignored.
    EXPECT_EQ(&file.GetSelector(100), &selector);
}

TEST(TorrentFileTest, EqualityAndPriority) {
    TorrentFile a("x", 1, "/one", 0, 0);
    // Path and length decide equality; the save path and the piece range do not.
    EXPECT_TRUE(a == TorrentFile("x", 1, "/two", 5, 5));
    EXPECT_FALSE(a == TorrentFile("x", 2));
    EXPECT_FALSE(a == TorrentFile("X", 1));
    // The hash leaves the length out, so files that differ in length may share one.
    EXPECT_EQ(a.GetHashCode(), TorrentFile("x", 9).GetHashCode());
    a.SetPriority(Priority::DoNotDownload);
    EXPECT_EQ(a.Priority(), Priority::DoNotDownload);
    EXPECT_EQ(static_cast<int>(Priority::Immediate), 32);
}
