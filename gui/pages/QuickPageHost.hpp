// The page host of a QML page: `PageHost { page: root }` inside the page. It
// posts through the dispatcher (work tied to the page), follows the page's
// width, navigates the window's frame (a StackView that offers
// navigate(name, parameter) and goBack()), shows dialogs and pickers through
// the window's DialogHost, and opens files and folders with the desktop's
// handler after LaunchPolicy allowed them.
#pragma once

#include "gui/common/PageHost.hpp"

#include <QHash>
#include <QPointer>
#include <QQuickItem>

namespace Kelvane::GUI::Pages {

class QuickPageHost : public GUI::Common::PageHost {
    Q_OBJECT
    Q_PROPERTY(QQuickItem* page READ Page WRITE SetPage NOTIFY PageChanged)
    Q_PROPERTY(QObject* frame READ Frame WRITE SetFrame NOTIFY FrameChanged)
    Q_PROPERTY(QObject* dialogs READ Dialogs WRITE SetDialogs NOTIFY DialogsChanged)
public:
    explicit QuickPageHost(QObject* parent = nullptr);

    // Where downloaded content lives: only what lies inside may be opened.
    static void SetDownloadFolder(const QString& folder);
    static QString DownloadFolder();

    void Post(GUI::Common::DispatcherPriority priority, QObject* context,
              std::function<void()> work) override;
    double Width() const override;
    void Navigate(const QString& page, const QVariant& parameter) override;
    bool CanGoBack() const override;
    void GoBack() override;
    void ShowMessage(const QString& title, const QString& text, const QStringList& buttons,
                     std::function<void(int)> onChosen) override;
    void PickFile(const QString& suffix, std::function<void(QString)> onPicked) override;
    void PickFolder(std::function<void(QString)> onPicked) override;
    bool LaunchFile(const QString& path) override;
    bool LaunchFolder(const QString& path) override;
    bool LaunchUri(const QString& uri) override;
    QString ClipboardText() const override;
    void SetClipboardText(const QString& text) override;

    QQuickItem* Page() const { return page_; }
    void SetPage(QQuickItem* page);
    QObject* Frame() const { return frame_; }
    void SetFrame(QObject* frame);
    QObject* Dialogs() const { return dialogs_; }
    void SetDialogs(QObject* dialogs);

    // Called by the DialogHost when the user answered dialog id.
    Q_INVOKABLE void answer(int id, int index);
    Q_INVOKABLE void picked(int id, const QString& path);

signals:
    void PageChanged();
    void FrameChanged();
    void DialogsChanged();

private:
    QPointer<QQuickItem> page_;
    QPointer<QObject> frame_;
    QPointer<QObject> dialogs_;
    int nextId_ = 1;
    QHash<int, std::function<void(int)>> answers_;
    QHash<int, std::function<void(QString)>> picks_;
};

} // namespace Kelvane::GUI::Pages
