// Qt Quick Test main: the app's QML types and its look are set up before the
// test files load, as the app does at start.
#include "gui/pages/Theme.hpp"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() {
        Kelvane::GUI::Pages::RegisterQmlTypes();
        Kelvane::GUI::Pages::Theme::Apply(*qGuiApp);
    }
    void qmlEngineAvailable(QQmlEngine*) {}
};

QUICK_TEST_MAIN_WITH_SETUP(halvorn_gui, Setup)

#include "QmlTestMain.moc"
