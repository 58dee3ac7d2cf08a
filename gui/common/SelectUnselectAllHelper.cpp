/*
 * Keeps one piece of state, the current style, which also decides what the next click does. The
 * constructor starts in the select-all state; after that Update moves it from the list's counts
 * and Toggle moves it from clicks, both through SetStyle, which signals only real changes.
 */
#include "gui/common/SelectUnselectAllHelper.hpp"

#include "gui/common/Resources.hpp"

namespace Kelvane::GUI::Common {

SelectUnselectAllHelper::SelectUnselectAllHelper(QObject* parent) : QObject(parent) {
    SetStyle(SelectAllStyle, "DetailsPage_SelectUnselectAll_SelectAll");
}

void SelectUnselectAllHelper::SetStyle(const char* style, const char* nameKey) {
    const QString name = Resources::GetString(QString::fromLatin1(nameKey));
    if (style_ == QLatin1String(style) && automationName_ == name)
        return;
    style_ = QString::fromLatin1(style);
    automationName_ = name;
    emit StyleChanged();
}

void SelectUnselectAllHelper::Update(int selected, int total) {
    if (selected == total)
        SetStyle(ClearSelectionStyle, "DetailsPage_SelectUnselectAll_ClearSelection");
    // Checked after the first: an empty list ends in the select-all state.
    if (selected == 0)
        SetStyle(SelectAllStyle, "DetailsPage_SelectUnselectAll_SelectAll");
}

void SelectUnselectAllHelper::Toggle() {
    if (style_ == QLatin1String(SelectAllStyle)) {
        // The request goes out before the restyle. If the list answers by calling Update(5, 5),
        // the style is already clear-selection and the SetStyle below returns without a second
        // signal.
        emit SelectAllRequested();
        SetStyle(ClearSelectionStyle, "DetailsPage_SelectUnselectAll_ClearSelection");
    } else if (style_ == QLatin1String(ClearSelectionStyle)) {
        emit ClearSelectionRequested();
        SetStyle(SelectAllStyle, "DetailsPage_SelectUnselectAll_SelectAll");
    }
}

} // namespace Kelvane::GUI::Common
