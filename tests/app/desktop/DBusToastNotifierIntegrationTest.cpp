// Desktop notifications against a fake notification server on a private
// session bus that the test starts (dbus-daemon --session on a socket of its
// own), never the user's bus.
#include "app/desktop/DBusToastNotifier.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/Watchdog.hpp"

#include <QtCore/QCoreApplication>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusVirtualObject>

#include <gtest/gtest.h>

#include <QtCore/QEventLoop>

#include <atomic>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace Kelvane::GUI {
namespace {

using Testing::ChildProcess;
using Clock = std::chrono::steady_clock;

// Answers Notify with an id and keeps what it was sent.
class FakeNotificationServer final : public QDBusVirtualObject {
public:
    // The parts of a Notify call that the tests look at, taken from arguments 0, 3, 4 and 6.
    struct Notification {
        QString App;
        QString Summary;
        QString Body;
        QVariantMap Hints;
    };

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Notify takes eight arguments in the desktop notification specification. Returning false
        // tells QtDBus that the call was not handled here.
        if (message.member() != QLatin1String("Notify") || message.arguments().size() != 8)
            return false;
        const auto args = message.arguments();
        {
            // The call is stored before the reply goes out, so a sender that has its answer can
            // rely on Received() showing the notification.
            std::lock_guard lock(mutex_);
            // The hints arrive as a still marshalled D-Bus dictionary, which qdbus_cast turns into
            // a map.
            received_.push_back({args[0].toString(), args[3].toString(), args[4].toString(),
                                 qdbus_cast<QVariantMap>(args[6])});
        }
        // The id must be unsigned, because the reply to Notify has the D-Bus type "u".
        connection.send(message.createReply(QVariant::fromValue(42u)));
        return true;
    }
    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.Notifications\"><method name=\"Notify\"/></interface>");
    }
    // Returns a copy made under the lock, so a test can inspect it while further calls arrive.
    std::vector<Notification> Received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Notification> received_;
};

class DBusToastNotifierIntegrationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QCoreApplication keeps references to argc and argv, so they are static to stay valid as
        // long as the application object, which is not deleted.
        static int argc = 1;
        static char name[] = "test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    void SetUp() override {
        // A skip here leaves server_ empty, which TearDown has to allow for.
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
            GTEST_SKIP() << "dbus-daemon is not installed";
        address_ = "unix:path=" + (dir_ / "bus").string();
        // The daemon prints its address once it is listening, so reading that line below is the
        // signal that clients may connect.
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--print-address=1", "--address=" + address_},
            (dir_ / "daemon.log").string());
        ASSERT_TRUE(daemon_->ReadLine(Clock::now() + std::chrono::seconds(20)))
            << "dbus-daemon did not start";
    }

    void TearDown() override {
        // Qt keeps the named connection in a global table, so it is closed by name while the
        // registered server object still exists.
        if (server_)
            QDBusConnection::disconnectFromBus(QStringLiteral("fake-server"));
    }

    FakeNotificationServer& StartServer() {
        server_ = std::make_unique<FakeNotificationServer>();
        auto connection =
            QDBusConnection::connectToBus(QString::fromStdString(address_), QStringLiteral("fake-server"));
        EXPECT_TRUE(connection.isConnected());
        // The object is registered before the service name is claimed, so whoever sees the name
        // also finds something at the path.
        EXPECT_TRUE(
            connection.registerVirtualObject(QString::fromLatin1(DBusToastNotifier::Path), server_.get()));
        EXPECT_TRUE(connection.registerService(QString::fromLatin1(DBusToastNotifier::Service)));
        return *server_;
    }

    // Sends on another thread while this one runs the Qt event loop that
    // delivers the calls to the fake server.
    static bool SendAway(DBusToastNotifier& notifier, const std::string& title, const std::string& text) {
        // -1 means still sending, then 1 or 0 holds the outcome.
        std::atomic<int> result{-1};
        std::thread sender([&] { result = notifier.Send(title, text) ? 1 : 0; });
        // Joining straight away would block the event loop that has to answer the call, while the
        // sender waits for that answer.
        while (result.load() < 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        sender.join();
        return result.load() == 1;
    }

    // Members are destroyed in reverse order, so the folder with the socket and the log outlives
    // the daemon and the server.
    Testing::TemporaryDirectory dir_{"halvorn-dbus"};
    Testing::Watchdog watchdog_{std::chrono::seconds(60), "DBusToastNotifierIntegrationTest"};
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<FakeNotificationServer> server_;
};

TEST_F(DBusToastNotifierIntegrationTest, NotifiesSilentlyWithTheTextAsTyped) {
    auto& server = StartServer();
    DBusToastNotifier notifier(address_);
    ASSERT_TRUE(SendAway(notifier, "Halvorn", "Tom & Jerry <S01> has finished downloading"));
    const auto received = server.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].App, "Halvorn Orrindale");
    EXPECT_EQ(received[0].Summary, "Halvorn");
    // Notification bodies may contain markup, so the special characters are escaped to be shown as
    // typed. The summary is sent as it is.
    EXPECT_EQ(received[0].Body, "Tom &amp; Jerry &lt;S01&gt; has finished downloading");
    EXPECT_TRUE(received[0].Hints.value("suppress-sound").toBool());

    // The fire-and-forget form arrives too.
    notifier.ShowToastNotification("Halvorn", "second");
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // ShowToastNotification gives no result to wait for, so the events are pumped until the second
    // call arrives or 20 seconds have passed.
    while (server.Received().size() < 2 && Clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(server.Received().size(), 2u);
}

TEST_F(DBusToastNotifierIntegrationTest, WithoutAServerTheToastGoesToTheLog) {
    Testing::LogCapture log(Framework::Log::EventLevel::Informational);
    DBusToastNotifier notifier(address_);
    // Nobody owns the notification service on this bus. Send can run on this thread because no
    // fake server depends on its event loop.
    EXPECT_FALSE(notifier.Send("Halvorn", "lonely"));
    EXPECT_GE(log.Find("ShowToastNotification exception"), 0);
    EXPECT_GE(log.Find("Toast: Halvorn: lonely"), 0);

    // Here the bus itself is absent, so it is the connection that fails, and the result is false
    // as well.
    DBusToastNotifier noBus("unix:path=" + (dir_ / "no-such-bus").string());
    EXPECT_FALSE(noBus.Send("Halvorn", "nowhere"));
}

} // namespace
} // namespace Kelvane::GUI
