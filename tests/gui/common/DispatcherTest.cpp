/*
 * Checks how work posted from another thread reaches the event loop, and how a bindable property
 * reports changes. Posted work waits until the loop runs or the queue is drained, goes by
 * priority, and is dropped when its context object is deleted.
 */
#include "gui/common/Dispatcher.hpp"
#include "gui/common/BindableBase.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>
#include <thread>

using Kelvane::GUI::Common::Dispatcher;
using Kelvane::GUI::Common::DispatcherPriority;

TEST(DispatcherTest, WorkRunsOnTheGuiThreadByPriorityAndIsDroppedWithItsContext) {
    std::vector<std::string> order;
    auto* context = new QObject();
    auto* gone = new QObject();
    std::thread worker([&] {
        Dispatcher::Post(context, DispatcherPriority::Low, [&] { order.push_back("low"); });
        Dispatcher::Post(context, DispatcherPriority::Normal, [&] { order.push_back("normal"); });
        Dispatcher::Post(context, DispatcherPriority::High, [&] { order.push_back("high"); });
        Dispatcher::Post(gone, DispatcherPriority::High, [&] { order.push_back("gone"); });
        Dispatcher::Post(context, DispatcherPriority::Normal,
                         [] { throw std::runtime_error("logged, not passed on"); });
    });
    // Joining before the loop starts means all five items are queued before one runs; otherwise
    // the priority order could not be observed.
    worker.join();
    // Its item has High priority and would run ahead of "normal", so its absence from the result
    // shows it was dropped.
    delete gone;
    QEventLoop loop;
    QTimer::singleShot(200, &loop, &QEventLoop::quit);
    loop.exec();
    // "low" runs after the throwing Normal item, so an exception does not stop later work.
    EXPECT_EQ(order, (std::vector<std::string>{"high", "normal", "low"}));
    Dispatcher::Post(context, DispatcherPriority::Low, [&] { order.push_back("drained"); });
    Dispatcher::Drain();
    EXPECT_EQ(order.back(), "drained");
    delete context;
}

namespace {
// Sample does not emit NameChanged itself; SetProperty has to raise it from the property name it
// is given.
class Sample : public Kelvane::GUI::Common::BindableBase {
    Q_OBJECT
    Q_PROPERTY(QString Name READ Name NOTIFY NameChanged)
public:
    const QString& Name() const { return name_; }
    bool SetName(const QString& value) { return SetProperty(name_, value, "Name"); }
signals:
    void NameChanged();

private:
    QString name_;
};
} // namespace

TEST(BindableBaseTest, AnUnchangedValueRaisesNothing) {
    Sample sample;
    QStringList names;
    int notifications = 0;
    QObject::connect(&sample, &Sample::PropertyChanged, [&](const QString& name) { names << name; });
    QObject::connect(&sample, &Sample::NameChanged, [&] { ++notifications; });
    EXPECT_TRUE(sample.SetName(QString("abc")));
    // An equal text held in another object counts as equal.
    EXPECT_FALSE(sample.SetName(QString::fromStdString(std::string("ab") + "c")));
    EXPECT_EQ(names, QStringList{"Name"});
    EXPECT_EQ(notifications, 1);
}

#include "DispatcherTest.moc"
