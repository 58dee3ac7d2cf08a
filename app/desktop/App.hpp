// The application object: the one QML engine and window, the torrent
// controller, activation (the command line and later launches over the
// instance socket), and the end of the process. Closing the last window, the
// quit command, SIGTERM, SIGINT, SIGHUP and the session manager's request all
// end in Quit: the window's geometry and the first-launch flag are stored,
// everything is saved within a bounded time on a worker thread, and the event
// loop ends. Failures nobody caught are logged here.
#pragma once

#include "app/desktop/Activation.hpp"

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>

class QQmlApplicationEngine;
class QQuickWindow;

namespace Kelvane::GUI {
class TorrentController;
}
namespace Kelvane::GUI::Common {
class PageHost;
}

namespace Kelvane::GUI::Desktop {

// What QML sees as AppContext.
class AppContext : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool firstLaunch READ FirstLaunch NOTIFY FirstLaunchChanged)
public:
    AppContext(std::shared_ptr<GUI::TorrentController> controller, QSettings* settings,
               QObject* parent = nullptr);

    // The torrent list's view model, owned by the host (the page's), made
    // for QML.
    Q_INVOKABLE QObject* createManageTorrentsViewModel(QObject* host);
    Q_INVOKABLE void firstLaunchHintDismissed();
    Q_INVOKABLE void quit();

    bool FirstLaunch() const;
    void SetQuit(std::function<void()> quit) { quit_ = std::move(quit); }
    const std::shared_ptr<GUI::TorrentController>& Controller() const { return controller_; }

signals:
    void FirstLaunchChanged();

private:
    std::shared_ptr<GUI::TorrentController> controller_;
    QSettings* settings_;
    std::function<void()> quit_;
};

class App : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds SaveBound{5000};

    explicit App(std::shared_ptr<GUI::TorrentController> controller, QObject* parent = nullptr);
    ~App() override;

    // Loads the window (sized 1366 x 768 on the very first launch, else as it
    // was) and starts the controller. False when the QML did not load.
    bool Start();
    // Adds what a launch handed over. Files and links are added whatever
    // page is showing; the list shows them when the user returns to it.
    void Activate(const Activation& activation);
    // The end, from any thread; once.
    void Quit();

    QQuickWindow* Window() const;
    QQmlApplicationEngine* Engine() const { return engine_.get(); }
    const std::shared_ptr<GUI::TorrentController>& Controller() const { return controller_; }

    // The failure handlers: logged at Critical with the torrents' settings
    // saved; an unhandled one then ends the process, an unobserved one does not.
    static void OnUnhandledException(const std::exception_ptr& failure);
    static void OnUnobservedTaskException(const std::exception_ptr& failure);
    // The controller the failure handlers save with.
    static void SetCurrentController(std::weak_ptr<GUI::TorrentController> controller);

signals:
    void Quitting();

private:
    void SaveWindowState();
    void CheckNetwork();

    std::shared_ptr<GUI::TorrentController> controller_;
    std::unique_ptr<QSettings> settings_;
    AppContext* context_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    std::atomic<bool> quitting_{false};
    std::thread saver_;
    bool lastOnline_ = true;
};

} // namespace Kelvane::GUI::Desktop
