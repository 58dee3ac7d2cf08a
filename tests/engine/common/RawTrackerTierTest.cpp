/*
 * Checks two wrappers that present bencoded lists as tracker tiers and as a list of tiers. Neither
 * keeps a copy: edits go straight to the underlying list, and reading a tier back gives a view of
 * the same data. The tests therefore compare encodings and counts on both sides of a change.
 */
#include "engine/common/RawTrackerTierList.hpp"

#include "engine/bencoding/BEncodedString.hpp"

#include <gtest/gtest.h>

using namespace Kelvane::BEncoding;
using namespace Kelvane::Common;

TEST(RawTrackerTierTest, TierIsATextViewOverItsList) {
    auto list = std::make_shared<BEncodedList>();
    RawTrackerTier tier(list);
    // The list goes from [a] to [b, a] to [b, a, c], and Set then replaces c with the udp URL.
    tier.Add("http://127.0.0.1/a");
    tier.Insert(0, "http://127.0.0.1/b");
    tier.Add("http://127.0.0.1/c");
    tier.Set(2, "udp://127.0.0.1:1");
    EXPECT_EQ(list->Encode(), tier.List()->Encode());
    EXPECT_EQ(tier.ToVector(),
              (std::vector<std::string>{"http://127.0.0.1/b", "http://127.0.0.1/a", "udp://127.0.0.1:1"}));
    EXPECT_EQ(tier.IndexOf("http://127.0.0.1/a"), 1);
    EXPECT_FALSE(tier.Contains("http://127.0.0.1/c"));
    EXPECT_TRUE(tier.Remove("http://127.0.0.1/b"));
    EXPECT_FALSE(tier.Remove("http://127.0.0.1/b"));
    std::string joined;
    for (const auto& url : tier)
        joined += url + ";";
    EXPECT_EQ(joined, "http://127.0.0.1/a;udp://127.0.0.1:1;");
    EXPECT_EQ(list->Count(), 2u);
    EXPECT_THROW(tier.At(2), Kelvane::Platform::ArgumentOutOfRangeException);
    EXPECT_THROW(RawTrackerTier(nullptr), Kelvane::Platform::ArgumentNullException);
}

TEST(RawTrackerTierTest, TierListAliasesAndComparesByIdentity) {
    RawTrackerTierList tiers;
    RawTrackerTier first;
    first.Add("http://127.0.0.1/1");
    RawTrackerTier lookalike;
    lookalike.Add("http://127.0.0.1/1");
    tiers.Add(first);
    EXPECT_EQ(tiers.IndexOf(first), 0);
    // Equal contents are not enough: a tier is found by the list it wraps, so the lookalike is
    // absent.
    EXPECT_EQ(tiers.IndexOf(lookalike), -1);

    // A change through a tier read back from the list is a change of the list.
    tiers[0].Add("http://127.0.0.1/2");
    EXPECT_EQ(first.Count(), 2u);
    // Each URL is 18 characters long; the outer "l" is the tier list and the inner one its single
    // tier.
    const std::string encoded = "ll18:http://127.0.0.1/118:http://127.0.0.1/2ee";
    EXPECT_EQ(tiers.List()->Encode(), std::vector<uint8_t>(encoded.begin(), encoded.end()));
    size_t count = 0;
    for (const auto& tier : tiers)
        count += tier.Count();
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(tiers.Remove(lookalike));
    EXPECT_TRUE(tiers.Remove(first));
    EXPECT_TRUE(tiers.Empty());

    // A list whose item is a string instead of a list, so it cannot be read as a tier.
    auto notATier = std::make_shared<BEncodedList>();
    notATier->Add(std::make_shared<BEncodedString>("x"));
    EXPECT_THROW(RawTrackerTierList(notATier).At(0), Kelvane::Platform::InvalidOperationException);
}
