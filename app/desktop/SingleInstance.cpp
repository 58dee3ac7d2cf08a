/*
 * Both ends of the hand-over between launches: Listen and OnNewConnection serve the running
 * instance, SendToRunning the later one. They meet at the path SocketPath works out and share one
 * format, a length and body answered by a three-byte reply. A launch calls Listen first and turns
 * to SendToRunning when that fails. An accepted message leaves here as the Activated signal.
 */
#include "app/desktop/SingleInstance.hpp"

#include "platform/VidavOvudaDirovo.hpp"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <QtEndian>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kelvane::GUI::Desktop {
namespace {

using Framework::Log::VidavOvudaDirovo;
constexpr int ReadTimeoutMs = 5000;

// Puts the body's size in front as four big-endian bytes: a 300-byte body gets 00 00 01 2C and
// makes a 304-byte frame. OnNewConnection decodes the same layout, so the two must change
// together.
QByteArray Frame(const QByteArray& body) {
    QByteArray frame(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(body.size()), frame.data());
    return frame + body;
}

// The uid comes from the kernel, not from anything the peer sends. If it cannot be read, the peer
// counts as a stranger.
bool PeerIsUs(QLocalSocket& socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials,
                     &length) != 0)
        return false;
    return credentials.uid == ::getuid();
}

} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::OnNewConnection);
}

QString SingleInstance::SocketPath() {
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QFileInfo info(folder);
    // Falls back when the variable is unset, names no folder, or names one owned by another user.
    // Both launches must reach the same result here, or they would not find each other.
    if (folder.isEmpty() || !info.isDir() || info.ownerId() != ::getuid()) {
        folder = QDir::tempPath() + QStringLiteral("/halvorn-orrindale-%1").arg(::getuid());
        QDir().mkpath(folder);
        ::chmod(folder.toLocal8Bit().constData(), 0700);
    }
    return folder + QStringLiteral("/halvorn-orrindale.socket");
}

bool SingleInstance::SendToRunning(const Activation& activation, std::chrono::milliseconds timeout) {
    QLocalSocket socket;
    socket.connectToServer(SocketPath());
    // The limit applies to each wait separately, so the whole exchange can take longer than the
    // timeout.
    const int ms = static_cast<int>(timeout.count());
    if (!socket.waitForConnected(ms))
        return false;
    socket.write(Frame(activation.ToMessage()));
    if (!socket.waitForBytesWritten(ms))
        return false;
    // The running instance answers once it has taken the arguments.
    while (socket.bytesAvailable() < 3)
        if (!socket.waitForReadyRead(ms))
            return false;
    // Both replies, "OK\n" and "NO\n", are three bytes long, so the loop above ends for either; a
    // refusal returns false.
    return socket.readAll().startsWith("OK\n");
}

bool SingleInstance::Listen() {
    const QString path = SocketPath();
    // Someone answering there is the running instance. Asked first: with the
    // user-only option, listen() would silently replace its socket file.
    {
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(1000)) {
            probe.abort();
            return false;
        }
    }
    QLocalServer::removeServer(path); // a file left by an instance that died
    // Must be set before listen(), which applies the option when it creates the socket.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.setMaxPendingConnections(8);
    return server_.listen(path);
}

void SingleInstance::OnNewConnection() {
    // One signal may stand for several waiting connections, so the queue is emptied each time.
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        if (!PeerIsUs(*socket)) {
            VidavOvudaDirovo::Log.Warn("Instance socket: a connection from another user was refused");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The time limit runs from acceptance and is not restarted by arriving data, so trickling
        // bytes does not extend it.
        QPointer<QLocalSocket> guard(socket);
        // A peer that sends nothing (or too slowly) is dropped.
        QTimer::singleShot(ReadTimeoutMs, socket, [guard] {
            if (guard)
                guard->abort();
        });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // Runs for each arriving chunk and consumes nothing until the whole frame is there. The
        // header is only peeked at, so the next call can read it again.
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->property("done").toBool())
                return;
            if (socket->bytesAvailable() < 4)
                return;
            const QByteArray header = socket->peek(4);
            const quint32 length = qFromBigEndian<quint32>(header.constData());
            // Checked before waiting for the body, so an oversized claim is refused on its header
            // alone. A length exactly at the maximum passes.
            if (length > static_cast<quint32>(Activation::MaxMessageSize)) {
                VidavOvudaDirovo::Log.Warn("Instance socket: a message too large was refused");
                socket->abort();
                return;
            }
            // Widened to 64 bits so that adding the header's four bytes cannot wrap.
            if (socket->bytesAvailable() < 4 + static_cast<qint64>(length))
                return;
            socket->read(4);
            const QByteArray body = socket->read(length);
            // One message per connection: with this set, bytes that arrive later are ignored, not
            // parsed as another frame.
            socket->setProperty("done", true);
            const auto activation = Activation::FromMessage(body);
            if (!activation) {
                VidavOvudaDirovo::Log.Warn(
                    "Instance socket: a message that is not an activation was refused");
                socket->write("NO\n");
                socket->disconnectFromServer();
                return;
            }
            socket->write("OK\n");
            socket->flush();
            socket->disconnectFromServer();
            // Emitted after the reply is flushed, so the sending launch need not wait for the work
            // the signal's receivers do. "OK" therefore means the message was understood, not that
            // its files were added.
            emit Activated(*activation);
        });
    }
}

} // namespace Kelvane::GUI::Desktop
