// Qt Quick Test main: the app's QML types and its look are set up before the
// test files load, as the app does at start; the pages get an AppContext
// over a TorrentController on the test's own data folder ($HALVORN_DATA_DIR,
// made empty first), listening on its own loopback address.
#include "app/SerializableEngineSettings.hpp"
#include "app/TorrentController.hpp"

#include "app/desktop/App.hpp"
#include "app/desktop/StderrLogListener.hpp"
#include "gui/pages/Theme.hpp"
#include "platform/IPAddress.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSettings>
#include <QtQuickTest>

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() {
        log_.EnableFromEnvironment();
        Kelvane::GUI::Pages::RegisterQmlTypes();
        Kelvane::GUI::Pages::Theme::Apply(*qGuiApp);
    }
    void qmlEngineAvailable(QQmlEngine* engine) {
        const QString data = qEnvironmentVariable("HALVORN_DATA_DIR");
        if (!data.isEmpty() && !controller_) {
            QDir(data).removeRecursively();
            QDir().mkpath(data + "/Downloads");
            auto settings = Kelvane::GUI::DataModel::SerializableEngineSettings::Instance();
            settings->SetSavePath((data + "/Downloads").toStdString());
            Kelvane::GUI::TorrentControllerOptions options;
            options.Settings = settings;
            options.ListenAddress = Kelvane::Platform::IPAddress::Parse("127.0.0.71");
            controller_ = Kelvane::GUI::TorrentController::Create(options);
            controller_->EnsureInitializedAsync().WaitFor(std::chrono::seconds(30));
            windowSettings_ = std::make_unique<QSettings>(data + "/Window.ini", QSettings::IniFormat);
            context_ = new Kelvane::GUI::Desktop::AppContext(controller_, windowSettings_.get(), this);
        }
        if (context_)
            engine->rootContext()->setContextProperty("AppContext", context_);
    }
    void cleanupTestCase() {
        if (controller_)
            controller_->Shutdown(std::chrono::seconds(5));
    }

private:
    Kelvane::GUI::Desktop::StderrLogListener log_;
    std::shared_ptr<Kelvane::GUI::TorrentController> controller_;
    std::unique_ptr<QSettings> windowSettings_;
    Kelvane::GUI::Desktop::AppContext* context_ = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(halvorn_gui, Setup)

#include "QmlTestMain.moc"
