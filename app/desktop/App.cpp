// The shell first: inside Kelvane::GUI its headers name Kelvane::Common as "Common".
#include "app/SerializableEngineSettings.hpp"
#include "app/ShutdownSignals.hpp"
#include "app/TorrentController.hpp"

#include "app/desktop/App.hpp"
#include "engine/common/MagnetLink.hpp"
#include "gui/common/PageHost.hpp"
#include "gui/common/Resources.hpp"
#include "gui/pages/QuickPageHost.hpp"
#include "gui/viewmodels/MagnetLinkViewModel.hpp"
#include "gui/viewmodels/ManageTorrentsViewModel.hpp"
#include "platform/ApplicationData.hpp"
#include "platform/ExceptionExtensions.hpp"
#include "platform/LogFailure.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QNetworkInformation>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSessionManager>
#include <QTimer>
#include <mutex>

namespace Kelvane::GUI::Desktop {

using Framework::Log::VidavOvudaDirovo;

namespace {
std::mutex currentMutex;
// Weak, so that keeping it here for the unhandled-exception path does not prolong the controller's
// life.
std::weak_ptr<GUI::TorrentController> current;
} // namespace

void App::SetCurrentController(std::weak_ptr<GUI::TorrentController> controller) {
    std::lock_guard lock(currentMutex);
    current = std::move(controller);
}

// ---- AppContext ----

AppContext::AppContext(std::shared_ptr<GUI::TorrentController> controller, QSettings* settings,
                       QObject* parent)
    : QObject(parent), controller_(std::move(controller)), settings_(settings) {}

QObject* AppContext::createManageTorrentsViewModel(QObject* hostObject) {
    // The cast gives null for an object that is no PageHost, and the caller then gets null instead
    // of a view model.
    auto* host = qobject_cast<GUI::Common::PageHost*>(hostObject);
    if (host == nullptr || !controller_)
        return nullptr;
    // The callback may outlive this context; the guarded pointer turns it into a no-op then.
    QPointer<AppContext> self(this);
    auto* viewModel = new DataModel::ManageTorrentsViewModel(controller_, host, [self] {
        if (self)
            self->quit();
    });
    // Without this the QML engine could take ownership of a parentless object returned to it and
    // garbage-collect it while in use.
    QQmlEngine::setObjectOwnership(viewModel, QQmlEngine::CppOwnership);
    return viewModel;
}

// The key's presence counts, not its value: once it is written, even as false, this is no longer
// the first launch. Without settings the answer is false too.
bool AppContext::FirstLaunch() const {
    return settings_ && !settings_->contains("IsFirstLaunch");
}

void AppContext::firstLaunchHintDismissed() {
    if (settings_ && FirstLaunch()) {
        settings_->setValue("IsFirstLaunch", false);
        // Written to disk now, so a later crash does not bring the hint back.
        settings_->sync();
    }
}

void AppContext::quit() {
    if (quit_)
        quit_();
}

// ---- App ----

App::App(std::shared_ptr<GUI::TorrentController> controller, QObject* parent)
    : QObject(parent), controller_(std::move(controller)),
      settings_(std::make_unique<QSettings>(QString::fromStdString(Platform::ApplicationData::LocalFolder()) +
                                                "/Window.ini",
                                            QSettings::IniFormat)),
      context_(new AppContext(controller_, settings_.get(), this)) {
    context_->SetQuit([this] { Quit(); });
    Pages::QuickPageHost::SetDownloadFolder(QString::fromStdString(controller_->Settings()->SavePath()));
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (application != nullptr) {
        // Qt would otherwise end the event loop with the last window, before the controller has
        // shut down; lastWindowClosed leads to Quit instead.
        application->setQuitOnLastWindowClosed(false);
        connect(application, &QGuiApplication::lastWindowClosed, this, [this] { Quit(); });
        connect(application, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
            // The session is ending: save now; the quit that follows is bounded.
            controller_->SaveAllAsync();
        });
    }
}

App::~App() {
    // Destroying a std::thread that is still joinable terminates the process, so the saver is
    // waited for. It is joinable only if Quit got as far as starting it.
    if (saver_.joinable())
        saver_.join();
}

// Null before Start, after a failed load and when the first root object is not a window, so
// callers have to check.
QQuickWindow* App::Window() const {
    if (!engine_ || engine_->rootObjects().isEmpty())
        return nullptr;
    return qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
}

bool App::Start() {
    engine_ = std::make_unique<QQmlApplicationEngine>();
    // Set before load, because the page's bindings can read AppContext while the page is being
    // created.
    engine_->rootContext()->setContextProperty("AppContext", context_);
    engine_->load(QUrl(QStringLiteral("qrc:/Halvorn/pages/Main.qml")));
    // load returns no result; a page that failed shows only as a missing root object.
    QQuickWindow* window = Window();
    if (window == nullptr) {
        VidavOvudaDirovo::Log.Critical("OnLaunched Exception");
        VidavOvudaDirovo::Log.Critical("Failed to create initial page");
        return false;
    }
    // The very first launch asks for 1366 x 768; later ones restore the window.
    if (!settings_->contains("launchedWithPrefSize")) {
        window->resize(1366, 768);
        settings_->setValue("launchedWithPrefSize", true);
        settings_->sync();
    } else if (settings_->contains("geometry")) {
        const QRect geometry = settings_->value("geometry").toRect();
        if (geometry.isValid())
            window->setGeometry(geometry);
    }
    window->show();

    // The controller starts now; rows appear as it registers the saved torrents.
    controller_->EnsureInitializedAsync();

    if (QNetworkInformation::loadDefaultBackend() && QNetworkInformation::instance() != nullptr) {
        connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
                [this] { CheckNetwork(); });
        // reachabilityChanged reports only later changes, so the state at start is checked once
        // the event loop runs.
        QTimer::singleShot(0, this, [this] { CheckNetwork(); });
    }
    return true;
}

// Warns only on the step from online to offline: the states online, offline, offline log one
// warning. Unknown leaves the remembered state as it was, and every known state but Disconnected
// counts as online.
void App::CheckNetwork() {
    auto* info = QNetworkInformation::instance();
    if (info == nullptr || info->reachability() == QNetworkInformation::Reachability::Unknown)
        return;
    const bool online = info->reachability() != QNetworkInformation::Reachability::Disconnected;
    if (!online && lastOnline_)
        VidavOvudaDirovo::Log.Warn(GUI::Common::Resources::GetString("NoInternetConnection").toStdString());
    lastOnline_ = online;
}

void App::Activate(const Activation& activation) {
    for (const QString& refused : activation.Refused)
        VidavOvudaDirovo::Log.Warn("Activation: refused " + refused.toStdString());
    if (activation.Magnets.isEmpty() && activation.Files.isEmpty())
        return;
    // The callback gets its own copies of the controller and the activation, because it can run
    // after this call, or even this App, has ended.
    auto controller = controller_;
    const Activation what = activation;
    // After the controller is ready; on the worker pool, never on this thread.
    controller_->EnsureInitializedAsync().OnCompleted([controller, what](const Platform::Task<void>& ready) {
        if (ready.IsFaulted()) {
            VidavOvudaDirovo::Log.Critical("Activation: the controller did not start");
            return;
        }
        // The adds are started and not waited for, so the order in which links and files finish is
        // open.
        for (const QString& text : what.Magnets) {
            // Only links with an info hash and a name are added.
            if (auto link = ViewModels::MagnetLinkViewModel::TryParseMagnetLink(text))
                controller->TryAddMagnetLinkAsync(*link);
            else
                VidavOvudaDirovo::Log.Warn("Activation: not a usable magnet link");
        }
        for (const QString& file : what.Files) {
            // Only a file add goes on to open its torrent; a faulted add or a null manager ends
            // here.
            controller->TryAddTorrentFileAsync(file.toStdString())
                .OnCompleted(
                    [controller](const Platform::Task<std::shared_ptr<Client::TorrentManager>>& added) {
                        if (added.IsFaulted())
                            return;
                        if (auto manager = added.Get())
                            controller->OpenLoadedTorrentAsync(manager);
                    });
        }
    });
}

void App::SaveWindowState() {
    // The size of a maximized or full-screen window is not stored; the last windowed geometry
    // stays for the next launch.
    if (QQuickWindow* window = Window()) {
        if (window->visibility() == QWindow::Windowed)
            settings_->setValue("geometry", window->geometry());
    }
    // A finished session ends the first launch even if the hint was never dismissed.
    if (!settings_->contains("IsFirstLaunch"))
        settings_->setValue("IsFirstLaunch", false);
    settings_->sync();
}

void App::Quit() {
    // The exchange lets the first caller through and turns the others back, so a signal and a
    // closing window together start one shutdown and one saver thread. The flag is not reset.
    if (quitting_.exchange(true))
        return;
    // From a signal thread or a worker: the rest runs on the GUI thread.
    QMetaObject::invokeMethod(
        this,
        [this] {
            emit Quitting();
            // Has to come before hide: a hidden window no longer counts as Windowed and its
            // geometry would be skipped.
            SaveWindowState();
            if (QQuickWindow* window = Window())
                window->hide();
            auto controller = controller_;
            QPointer<App> self(this);
            // Shutdown can block for a while, so it gets its own thread and the GUI thread goes on
            // handling events. The captured shared pointer keeps the controller alive meanwhile.
            saver_ = std::thread([controller, self] {
                const bool saved = controller->Shutdown(SaveBound);
                // A failed save is only logged; the quit follows either way.
                if (!saved)
                    VidavOvudaDirovo::Log.Critical("Suspending exception");
                VidavOvudaDirovo::Log.Warn("Suspending");
                // Queued to the application's thread, where Completed runs before quit, and only
                // after Shutdown has returned.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [] {
                        GUI::ShutdownSignals::Completed();
                        QCoreApplication::quit();
                    },
                    Qt::QueuedConnection);
            });
        },
        Qt::QueuedConnection);
}

void App::OnUnhandledException(const std::exception_ptr& failure) {
    const std::string text = Platform::ExceptionExtensions::GetMessageText(failure, true);
    VidavOvudaDirovo::Log.Critical("App UnhandledException");
    VidavOvudaDirovo::Log.Critical(Platform::ExceptionExtensions::GetMessageText(failure));
    VidavOvudaDirovo::Log.Critical(text);
    // The failure is already logged at this point, so whatever is thrown while saving is dropped.
    try {
        // What can be saved in the time left: every torrent's settings.
        std::shared_ptr<GUI::TorrentController> controller;
        {
            // The mutex covers only the step from weak to shared pointer, not the waits below.
            std::lock_guard lock(currentMutex);
            controller = current.lock();
        }
        if (!controller)
            return;
        // Saved one after another with a wait of up to two seconds each: 10 torrents can take 20
        // seconds.
        for (const auto& manager : controller->Torrents())
            controller->SaveTorrentSettingsAsync(manager).WaitFor(std::chrono::seconds(2));
    } catch (...) {
    }
}

// Only logs; unlike after an unhandled exception, no torrent settings are saved.
void App::OnUnobservedTaskException(const std::exception_ptr& failure) {
    VidavOvudaDirovo::Log.Critical("TaskScheduler.UnobservedTaskException");
    VidavOvudaDirovo::Log.Critical("TaskScheduler.UnobservedTaskException: " +
                                   Platform::ExceptionExtensions::GetMessageText(failure, true));
}

} // namespace Kelvane::GUI::Desktop
