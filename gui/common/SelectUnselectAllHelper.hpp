// The app bar's "select all / clear selection" button of the pages with a
// list: the button's style and accessible name follow the list's selection
// (Update after every change of it), and a click (Toggle) selects every row
// or clears the selection, as the style says. The list acts on the two
// requests; the helper holds neither the button nor the list.
#pragma once

#include <QObject>
#include <QString>

namespace Kelvane::GUI::Common {

class SelectUnselectAllHelper : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Style READ Style NOTIFY StyleChanged)
    Q_PROPERTY(QString AutomationName READ AutomationName NOTIFY StyleChanged)
public:
    static constexpr const char* SelectAllStyle = "SelectAllAppBarButtonStyle";
    static constexpr const char* ClearSelectionStyle = "ClearSelectionAppBarButtonStyle";

    explicit SelectUnselectAllHelper(QObject* parent = nullptr);

    const QString& Style() const { return style_; }
    const QString& AutomationName() const { return automationName_; }

    // Every row selected: clear-selection; none (an empty list too):
    // select-all; anything between leaves the button as it is.
    Q_INVOKABLE void Update(int selected, int total);
    Q_INVOKABLE void Toggle();

signals:
    void StyleChanged();
    void SelectAllRequested();
    void ClearSelectionRequested();

private:
    void SetStyle(const char* style, const char* nameKey);

    QString style_;
    QString automationName_;
};

} // namespace Kelvane::GUI::Common
