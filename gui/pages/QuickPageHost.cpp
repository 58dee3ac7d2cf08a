/*
 * Connects a page's C++ side to the window around it: the frame for navigation, the dialog host
 * for questions and pickers, and the desktop for opening things. Dialogs are asynchronous: the
 * callback is stored under a fresh id, the id travels to the QML side, and answer or picked later
 * uses it to find the callback. Page, frame and dialogs are guarded pointers that turn null when
 * their object is destroyed, so they are tested before use. The download folder is shared by all
 * hosts.
 */
#include "gui/pages/QuickPageHost.hpp"

#include "gui/common/LaunchPolicy.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMutex>
#include <QUrl>

namespace Kelvane::GUI::Pages {
namespace {
// Guards the string behind Folder(). DownloadFolder returns a copy made under the lock, so callers
// never hold a reference to the shared text.
QMutex folderMutex;
QString& Folder() {
    static QString folder;
    return folder;
}
using Framework::Log::VidavOvudaDirovo;
} // namespace

QuickPageHost::QuickPageHost(QObject* parent) : PageHost(parent) {}

void QuickPageHost::SetDownloadFolder(const QString& folder) {
    QMutexLocker lock(&folderMutex);
    Folder() = folder;
}

QString QuickPageHost::DownloadFolder() {
    QMutexLocker lock(&folderMutex);
    return Folder();
}

void QuickPageHost::Post(GUI::Common::DispatcherPriority priority, QObject* context,
                         std::function<void()> work) {
    // Tied to the context and to this host: when the page is gone, the work is.
    QPointer<QuickPageHost> self(this);
    QObject* target = context != nullptr ? context : this;
    // The guarded pointer is tested when the work runs, not when it is posted, since the host may
    // be destroyed in between while another context lives on.
    GUI::Common::Dispatcher::Post(target, priority, [self, work = std::move(work)] {
        if (self)
            work();
    });
}

double QuickPageHost::Width() const {
    return page_ ? page_->width() : 0.0;
}

void QuickPageHost::SetPage(QQuickItem* page) {
    if (page_ == page)
        return;
    // Without this, width changes of the former page would still be reported as this host's.
    if (page_)
        disconnect(page_, nullptr, this, nullptr);
    page_ = page;
    if (page_)
        connect(page_, &QQuickItem::widthChanged, this, [this] { emit WidthChanged(Width()); });
    emit PageChanged();
}

void QuickPageHost::SetFrame(QObject* frame) {
    frame_ = frame;
    emit FrameChanged();
}

void QuickPageHost::SetDialogs(QObject* dialogs) {
    dialogs_ = dialogs;
    emit DialogsChanged();
}

void QuickPageHost::Navigate(const QString& page, const QVariant& parameter) {
    if (!frame_)
        return;
    // Called by name because the frame is a QML object; functions declared there take QVariant
    // arguments, hence the wrapping.
    QMetaObject::invokeMethod(frame_, "navigate", Q_ARG(QVariant, page), Q_ARG(QVariant, parameter));
}

bool QuickPageHost::CanGoBack() const {
    // A depth of 1 means only the bottom page is left, and there is nothing to return to.
    return frame_ && frame_->property("depth").toInt() > 1;
}

void QuickPageHost::GoBack() {
    if (CanGoBack())
        QMetaObject::invokeMethod(frame_, "goBack");
}

void QuickPageHost::ShowMessage(const QString& title, const QString& text, const QStringList& buttons,
                                std::function<void(int)> onChosen) {
    if (!dialogs_) {
        VidavOvudaDirovo::Log.Warn("A dialog had nowhere to show: " + text.toStdString());
        // With nowhere to ask, the callback still runs, at once and with -1, so a caller waiting
        // for an answer is not left hanging.
        if (onChosen)
            onChosen(-1);
        return;
    }
    const int id = nextId_++;
    // Stored before the dialog is invoked, so that an answer given during that call already finds
    // it. Without a callback nothing is stored, and answer then does nothing.
    if (onChosen)
        answers_.insert(id, std::move(onChosen));
    QMetaObject::invokeMethod(dialogs_, "showMessage", Q_ARG(QVariant, QVariant::fromValue<QObject*>(this)),
                              Q_ARG(QVariant, id), Q_ARG(QVariant, title), Q_ARG(QVariant, text),
                              Q_ARG(QVariant, buttons));
}

void QuickPageHost::answer(int id, int index) {
    // take removes the entry before the call, so a callback runs at most once and may itself open
    // another dialog. An unknown id yields an empty function, which is skipped.
    if (auto callback = answers_.take(id))
        callback(index);
}

// onPicked must be callable: without a dialog host it is invoked directly, with an empty path.
// Pickers draw ids from the same counter as messages but wait in their own table, which PickFolder
// shares.
void QuickPageHost::PickFile(const QString& suffix, std::function<void(QString)> onPicked) {
    if (!dialogs_) {
        onPicked(QString());
        return;
    }
    const int id = nextId_++;
    picks_.insert(id, std::move(onPicked));
    QMetaObject::invokeMethod(dialogs_, "pickFile", Q_ARG(QVariant, QVariant::fromValue<QObject*>(this)),
                              Q_ARG(QVariant, id), Q_ARG(QVariant, suffix));
}

void QuickPageHost::PickFolder(std::function<void(QString)> onPicked) {
    if (!dialogs_) {
        onPicked(QString());
        return;
    }
    const int id = nextId_++;
    picks_.insert(id, std::move(onPicked));
    QMetaObject::invokeMethod(dialogs_, "pickFolder", Q_ARG(QVariant, QVariant::fromValue<QObject*>(this)),
                              Q_ARG(QVariant, id));
}

void QuickPageHost::picked(int id, const QString& path) {
    if (auto callback = picks_.take(id))
        callback(path);
}

bool QuickPageHost::LaunchFile(const QString& path) {
    // The policy returns the reason for a refusal; an empty text means the file may be opened.
    const QString refused = GUI::Common::LaunchPolicy::CheckFile(path, DownloadFolder());
    if (!refused.isEmpty()) {
        VidavOvudaDirovo::Log.Warn(QStringLiteral("Not opening %1: %2").arg(path, refused).toStdString());
        return false;
    }
    // fromLocalFile keeps characters such as # as part of the path, where parsing it as a URL
    // would cut it there.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool QuickPageHost::LaunchFolder(const QString& path) {
    const QString refused = GUI::Common::LaunchPolicy::CheckFolder(path, DownloadFolder());
    if (!refused.isEmpty()) {
        VidavOvudaDirovo::Log.Warn(
            QStringLiteral("Not opening the folder %1: %2").arg(path, refused).toStdString());
        return false;
    }
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool QuickPageHost::LaunchUri(const QString& uri) {
    // Only mail and web pages: a URI may name any handler on the desktop.
    const QUrl url(uri);
    const QString scheme = url.scheme().toLower();
    // Text without a scheme, such as "example.org", has an empty one and is refused too, as is a
    // file URL.
    if (scheme != "mailto" && scheme != "https" && scheme != "http")
        return false;
    return QDesktopServices::openUrl(url);
}

QString QuickPageHost::ClipboardText() const {
    if (auto* clipboard = QGuiApplication::clipboard())
        return clipboard->text();
    return {};
}

void QuickPageHost::SetClipboardText(const QString& text) {
    if (auto* clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

} // namespace Kelvane::GUI::Pages
