// What a view model needs of the page that shows it, and nothing more: posting
// work to the GUI thread, the page's width, navigation, dialogs, pickers, the
// launcher and the clipboard. The QML page implements it through a small C++
// object (QuickPageHost); tests pass a fake whose posted work runs when the
// test says. View models never hold a page, only this.
#pragma once

#include "gui/common/Dispatcher.hpp"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>

namespace Kelvane::GUI::Common {

class PageHost : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~PageHost() override = default;

    // Runs work on the GUI thread at the priority, from any thread; dropped
    // when context (or the host) is gone by then.
    virtual void Post(DispatcherPriority priority, QObject* context, std::function<void()> work) = 0;

    virtual double Width() const = 0;

    // Navigation of the window's frame: a page name ("ManageTorrentsPage",
    // "TorrentDetailsPage", ...) and its parameter.
    virtual void Navigate(const QString& page, const QVariant& parameter) = 0;
    virtual bool CanGoBack() const = 0;
    virtual void GoBack() = 0;

    // A message dialog; onChosen gets the index of the chosen button, or -1
    // when the dialog was dismissed. Texts are shown as plain text.
    virtual void ShowMessage(const QString& title, const QString& text, const QStringList& buttons,
                             std::function<void(int)> onChosen) = 0;
    // A file open picker for one file of the given suffix (".torrent");
    // onPicked gets the absolute path, or an empty text when cancelled.
    virtual void PickFile(const QString& suffix, std::function<void(QString)> onPicked) = 0;
    virtual void PickFolder(std::function<void(QString)> onPicked) = 0;

    // The desktop's handler opens it; false when refused or nobody opened it.
    virtual bool LaunchFile(const QString& path) = 0;
    virtual bool LaunchFolder(const QString& path) = 0;
    virtual bool LaunchUri(const QString& uri) = 0;

    virtual QString ClipboardText() const = 0;
    virtual void SetClipboardText(const QString& text) = 0;

signals:
    void WidthChanged(double width);
};

} // namespace Kelvane::GUI::Common
