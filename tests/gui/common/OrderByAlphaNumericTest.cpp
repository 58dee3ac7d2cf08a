/*
 * Checks a sort by a caller-supplied text key in which runs of digits compare as numbers and equal
 * keys stay in input order.
 */
#include "gui/common/OrderByAlphaNumeric.hpp"

#include <gtest/gtest.h>

using Kelvane::GUI::Common::OrderByAlphaNumeric;

namespace {
std::vector<QString> Order(std::vector<QString> names) {
    return OrderByAlphaNumeric(std::move(names), [](const QString& s) { return s; });
}
} // namespace

TEST(OrderByAlphaNumericTest, NumbersCompareByValue) {
    // Plain text order would give a10, a100, a9, because '1' sorts before '9'.
    EXPECT_EQ(Order({"a100", "a9", "a10"}), (std::vector<QString>{"a9", "a10", "a100"}));
    EXPECT_EQ(Order({"b1", "a2"}), (std::vector<QString>{"a2", "b1"}));
    EXPECT_EQ(Order({"ep10.mkv", "ep9.mkv", "ep1.mkv"}),
              (std::vector<QString>{"ep1.mkv", "ep9.mkv", "ep10.mkv"}));
    EXPECT_TRUE(Order({}).empty());
}

TEST(OrderByAlphaNumericTest, EqualKeysKeepTheirOrder) {
    struct Row {
        QString key;
        int id;
    };
    // The ids record the input order, so the three "x" rows must come out as 1, 3, 4.
    auto rows = OrderByAlphaNumeric(std::vector<Row>{{"x", 1}, {"a", 2}, {"x", 3}, {"x", 4}},
                                    [](const Row& r) { return r.key; });
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].id, 2);
    EXPECT_EQ(rows[1].id, 1);
    EXPECT_EQ(rows[2].id, 3);
    EXPECT_EQ(rows[3].id, 4);
}
