// The select-all button's state and its two requests.
#include "gui/common/SelectUnselectAllHelper.hpp"
#include "gui/common/Resources.hpp"

#include <gtest/gtest.h>

namespace {

using Kelvane::GUI::Common::Resources;
using Kelvane::GUI::Common::SelectUnselectAllHelper;

TEST(SelectUnselectAllHelperTest, TheButtonFollowsTheSelectionAndTogglesIt) {
    SelectUnselectAllHelper helper;
    int selectAll = 0;
    int clear = 0;
    // The helper only asks through signals and selects nothing itself; its owner has to act on
    // them and report back through Update.
    QObject::connect(&helper, &SelectUnselectAllHelper::SelectAllRequested, [&] { ++selectAll; });
    QObject::connect(&helper, &SelectUnselectAllHelper::ClearSelectionRequested, [&] { ++clear; });
    EXPECT_EQ(helper.Style(), SelectUnselectAllHelper::SelectAllStyle);
    // The arguments are the selected count and the total, so 2 of 3 is a partial selection and
    // keeps the starting style.
    helper.Update(2, 3);
    EXPECT_EQ(helper.Style(), SelectUnselectAllHelper::SelectAllStyle);
    helper.Update(3, 3);
    EXPECT_EQ(helper.Style(), SelectUnselectAllHelper::ClearSelectionStyle);
    EXPECT_EQ(helper.AutomationName(), Resources::GetString("DetailsPage_SelectUnselectAll_ClearSelection"));
    helper.Update(1, 3); // between: unchanged
    EXPECT_EQ(helper.Style(), SelectUnselectAllHelper::ClearSelectionStyle);
    // Toggle sends the request that fits the current style and then flips the style at once,
    // without waiting for an Update.
    helper.Toggle();
    EXPECT_EQ(clear, 1);
    EXPECT_EQ(helper.Style(), SelectUnselectAllHelper::SelectAllStyle);
    helper.Toggle();
    EXPECT_EQ(selectAll, 1);
    // With 0 of 0 the selected count equals the total, so the nothing-selected case has to win
    // over the everything-selected one.
    helper.Update(0, 0); // an empty list ends in the select-all state
    EXPECT_EQ(helper.Style(), SelectUnselectAllHelper::SelectAllStyle);
    EXPECT_EQ(helper.AutomationName(), Resources::GetString("DetailsPage_SelectUnselectAll_SelectAll"));
}

} // namespace
