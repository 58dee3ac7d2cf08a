/*
 * Turns a toast into one blocking D-Bus method call made off the caller's thread.
 * ShowToastNotification copies what it needs into a pool job, and the job builds its own notifier
 * there and runs Send, so it does not depend on the original object still existing. Send picks the
 * bus, makes the call and, if no reply message comes back, logs the reason and then the toast's
 * own text.
 */
#include "app/desktop/DBusToastNotifier.hpp"

#include "platform/LogFailure.hpp"
#include "platform/Task.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>

#include <atomic>

namespace Kelvane::GUI {

using Framework::Log::VidavOvudaDirovo;

namespace {

constexpr int CallTimeoutMs = 3000;
// Numbers the private connections. Qt hands back an existing connection when a name is reused, so
// sends overlapping on pool threads need different names, and the counter is atomic for the same
// reason.
std::atomic<int> connectionCounter{0};

} // namespace

DBusToastNotifier::DBusToastNotifier(std::string busAddress) : busAddress_(std::move(busAddress)) {}

std::string DBusToastNotifier::EscapeBody(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    // One pass over the input, so an ampersand written as part of an entity is not escaped again:
    // "a<b & c" becomes "a&lt;b &amp; c".
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

void DBusToastNotifier::ShowToastNotification(const std::string& title, const std::string& text,
                                              std::function<void()>) {
    const std::string address = busAddress_;
    Platform::Detail::PostToPool([address, title, text] {
        try {
            DBusToastNotifier(address).Send(title, text);
        } catch (...) {
            Platform::LogCurrentFailure("ShowToastNotification exception: ");
        }
    });
}

bool DBusToastNotifier::Send(const std::string& title, const std::string& text) {
    QDBusConnection connection =
        busAddress_.empty() ? QDBusConnection::sessionBus()
                            : QDBusConnection::connectToBus(
                                  QString::fromStdString(busAddress_),
                                  QStringLiteral("halvorn-toasts-%1").arg(connectionCounter.fetch_add(1)));
    bool sent = false;
    if (!connection.isConnected()) {
        VidavOvudaDirovo::Log.Critical("ShowToastNotification exception");
        VidavOvudaDirovo::Log.Critical("No D-Bus session bus: " +
                                       connection.lastError().message().toStdString());
    } else {
        QDBusMessage call =
            QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
        QVariantMap hints;
        hints.insert(QStringLiteral("suppress-sound"), true);
        // Notify's arguments are positional and typed: 0u (unsigned) replaces no earlier
        // notification, the empty string means no icon, the empty list no actions, and -1 leaves
        // the expiry to the server. The title goes out unescaped, since only the body may carry
        // markup.
        call << QString::fromLatin1(AppName) << 0u << QString() << QString::fromStdString(title)
             << QString::fromStdString(EscapeBody(text)) << QStringList() << hints << -1;
        const QDBusMessage reply = connection.call(call, QDBus::Block, CallTimeoutMs);
        sent = reply.type() == QDBusMessage::ReplyMessage;
        if (!sent) {
            VidavOvudaDirovo::Log.Critical("ShowToastNotification exception");
            VidavOvudaDirovo::Log.Critical(reply.errorName().toStdString() + ": " +
                                           reply.errorMessage().toStdString());
        }
    }
    // Only a private connection is given up; the session bus connection is shared by the whole
    // process.
    if (!busAddress_.empty())
        QDBusConnection::disconnectFromBus(connection.name());
    if (!sent)
        VidavOvudaDirovo::Log.Info("Toast: " + title + ": " + text);
    return sent;
}

} // namespace Kelvane::GUI
