/*
 * Takes a fixed series of window grabs on timers and then ends the app. ScheduleScreenshots queues
 * the steps on the app's event loop and returns at once, while Grab writes one image and its
 * matching rows file. The steps depend on their spacing: the resize has to come before the narrow
 * grab, and Quit after it.
 */
#include "app/desktop/Screenshots.hpp"

#include "app/desktop/App.hpp"
#include "gui/common/ObjectListModel.hpp"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTextStream>
#include <QTimer>

namespace Kelvane::GUI::Desktop {
namespace {

void Grab(App& app, const QString& folder, const QString& name) {
    QQuickWindow* window = app.Window();
    if (window == nullptr)
        return;
    QDir().mkpath(folder);
    window->grabWindow().save(folder + "/" + name + ".png");
    QFile rows(folder + "/" + name + ".rows");
    if (!rows.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    QTextStream out(&rows);
    // The page is found by its QML objectName. If the page, its view model or the list is missing,
    // the image is still saved and the rows file stays empty.
    auto* page = window->findChild<QQuickItem*>("ManageTorrentsPage");
    auto* viewModel = page ? page->property("viewModel").value<QObject*>() : nullptr;
    auto* torrents =
        viewModel
            ? qobject_cast<GUI::Common::ObjectListModel*>(viewModel->property("Torrents").value<QObject*>())
            : nullptr;
    if (torrents == nullptr)
        return;
    for (QObject* row : torrents->Items())
        out << row->property("FileName").toString() << '\t' << row->property("Percent").toInt() << '\t'
            << row->property("DownloadSpeed").toString() << '\t' << row->property("State").toString() << '\n';
}

} // namespace

void ScheduleScreenshots(App& app, const QString& folder, int delayMs) {
    QPointer<App> guard(&app);
    // Zero or a negative delay means 3000 ms, which puts the grabs at 3000, 7000 and 8500 ms and
    // the resize at 7500 ms.
    const int first = delayMs > 0 ? delayMs : 3000;
    QTimer::singleShot(first, &app, [guard, folder] {
        if (guard)
            Grab(*guard, folder, "ManageTorrentsPage-1");
    });
    QTimer::singleShot(first + 4000, &app, [guard, folder] {
        if (guard)
            Grab(*guard, folder, "ManageTorrentsPage-2");
    });
    // Resizing a second before the last grab gives the event loop time to lay out and draw the
    // narrow window.
    QTimer::singleShot(first + 4500, &app, [guard] {
        if (guard && guard->Window())
            guard->Window()->resize(560, 720);
    });
    QTimer::singleShot(first + 5500, &app, [guard, folder] {
        if (!guard)
            return;
        Grab(*guard, folder, "ManageTorrentsPage-narrow");
        guard->Quit();
    });
}

} // namespace Kelvane::GUI::Desktop
