// The process entry of the desktop app (build/release/app/halvorn):
//   halvorn [magnet:?...|FILE.torrent|file:///...]... [--search TEXT]
// A later launch hands its arguments to the running instance and exits 0.
#include "app/SerializableEngineSettings.hpp"
#include "app/ShutdownSignals.hpp"
#include "app/TorrentController.hpp"
#include "app/desktop/App.hpp"
#include "app/desktop/DBusToastNotifier.hpp"
#include "app/desktop/Screenshots.hpp"
#include "app/desktop/SingleInstance.hpp"
#include "app/desktop/StderrLogListener.hpp"
#include "dht/DhtEngine.hpp"
#include "gui/common/Dispatcher.hpp"
#include "gui/pages/Theme.hpp"
#include "platform/IPAddress.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>

using namespace Kelvane;
using Framework::Log::VidavOvudaDirovo;

namespace {

[[noreturn]] void OnTerminate() {
    if (auto failure = std::current_exception())
        GUI::Desktop::App::OnUnhandledException(failure);
    else
        VidavOvudaDirovo::Log.Critical("App UnhandledException");
    std::abort();
}

} // namespace

int main(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    // Before any thread: SIGHUP joins SIGTERM and SIGINT as a request to end.
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
    GUI::ShutdownSignals::Install(GUI::Desktop::App::SaveBound + std::chrono::seconds(2));
    std::set_terminate(OnTerminate);

    QGuiApplication application(argc, argv);
    application.setApplicationName("Halvorn Orrindale");
    application.setOrganizationName("Halvorn");
    application.setDesktopFileName("halvorn");
    GUI::Desktop::StderrLogListener stderrLog;
    stderrLog.EnableFromEnvironment();

    const auto activation =
        GUI::Desktop::Activation::Parse(application.arguments().mid(1), QDir::currentPath());
    GUI::Desktop::SingleInstance instance;
    if (!instance.Listen()) {
        if (GUI::Desktop::SingleInstance::SendToRunning(activation)) {
            VidavOvudaDirovo::Log.Info("Handed over to the running instance");
            return 0;
        }
        VidavOvudaDirovo::Log.Warn("The running instance did not take the arguments");
        return 1;
    }

    GUI::Pages::Theme::Apply(application);
    GUI::Pages::RegisterQmlTypes();

    GUI::TorrentControllerOptions options;
    options.Toasts = std::make_shared<GUI::DBusToastNotifier>();
    // Tests give each process its own loopback address.
    if (const QByteArray address = qgetenv("HALVORN_LISTEN_ADDRESS"); !address.isEmpty())
        options.ListenAddress = Platform::IPAddress::Parse(address.toStdString());
    // The DHT from the public router and discovery on the local network, but
    // not for a test's app (HALVORN_OFFLINE, or a loopback listen address):
    // a test sends nothing beyond loopback.
    const bool offline =
        qEnvironmentVariableIsSet("HALVORN_OFFLINE") || options.ListenAddress.ToString().starts_with("127.");
    options.Dht = GUI::DhtSeam::Standard(offline ? std::vector<std::string>{}
                                                 : std::vector<std::string>{Dht::DhtEngine::PublicRouter});
    options.LocalPeerDiscovery = !offline;
    if (const QByteArray port = qgetenv("HALVORN_LISTEN_PORT"); !port.isEmpty()) {
        options.Settings = GUI::DataModel::SerializableEngineSettings::Instance();
        options.Settings->SetListenPort(port.toInt());
    }
    auto controller = GUI::TorrentController::Create(options);
    GUI::Desktop::App::SetCurrentController(controller);

    GUI::Desktop::App app(controller);
    QObject::connect(&instance, &GUI::Desktop::SingleInstance::Activated, &app,
                     [&app](const GUI::Desktop::Activation& received) { app.Activate(received); });
    if (!app.Start())
        return 1;
    app.Activate(activation);
    // The start-up benchmark: from main to the first frame on screen.
    if (qEnvironmentVariableIsSet("HALVORN_REPORT_STARTUP") && app.Window() != nullptr) {
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection =
            QObject::connect(app.Window(), &QQuickWindow::frameSwapped, &app, [started, connection] {
                QObject::disconnect(*connection);
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started);
                std::fprintf(stderr, "first frame %lld ms\n", static_cast<long long>(ms.count()));
            });
    }

    // A failure injected for the tests: posted work that throws is logged
    // and the app goes on.
    if (qEnvironmentVariableIsSet("HALVORN_INJECT_FAILURE"))
        QTimer::singleShot(500, &app, [] {
            GUI::Common::Dispatcher::Post(nullptr, GUI::Common::DispatcherPriority::Normal,
                                          [] { throw std::runtime_error("Injected failure"); });
        });

    // Screenshots (make screenshots): frames of the window, with the rows'
    // figures beside them, then the end.
    if (const QString shots = qEnvironmentVariable("HALVORN_SCREENSHOT_DIR"); !shots.isEmpty())
        GUI::Desktop::ScheduleScreenshots(app, shots,
                                          qEnvironmentVariableIntValue("HALVORN_SCREENSHOT_DELAY_MS"));

    std::atomic<bool> ending{false};
    std::thread signalWatcher([&app, &ending] {
        ::pthread_setname_np(::pthread_self(), "ShutdownWatch");
        while (!ending.load())
            if (GUI::ShutdownSignals::WaitFor(std::chrono::milliseconds(200))) {
                app.Quit();
                return;
            }
    });
    std::thread hangupWatcher([hangup] {
        ::pthread_setname_np(::pthread_self(), "Hangup");
        int received = 0;
        if (::sigwait(&hangup, &received) == 0 && received == SIGHUP)
            GUI::ShutdownSignals::RequestShutdown();
    });
    hangupWatcher.detach(); // blocked in sigwait for the life of the process

    const int code = application.exec();
    ending.store(true);
    signalWatcher.join();
    return code;
}
