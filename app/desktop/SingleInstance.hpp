// One instance per user: the first launch listens on a local socket in
// $XDG_RUNTIME_DIR (a folder only the user can reach; the socket itself is
// made for the user alone and every peer's uid is checked), a later launch
// hands its arguments there and exits. What arrives is outside input: a
// length-prefixed message of bounded size, checked again as Activation does,
// within a bounded time.
#pragma once

#include "app/desktop/Activation.hpp"

#include <QLocalServer>
#include <QObject>
#include <chrono>

namespace Kelvane::GUI::Desktop {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QObject* parent = nullptr);

    // "$XDG_RUNTIME_DIR/halvorn-orrindale.socket"; without a runtime folder,
    // a private folder (0700) under the temporary folder, named by uid.
    static QString SocketPath();

    // Hands activation to a running instance. True when one took it.
    static bool SendToRunning(const Activation& activation,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Becomes the running instance; false when another one already listens
    // (or the socket cannot be made).
    bool Listen();
    QString ErrorString() const { return server_.errorString(); }

signals:
    void Activated(const Kelvane::GUI::Desktop::Activation& activation);

private:
    void OnNewConnection();

    QLocalServer server_;
};

} // namespace Kelvane::GUI::Desktop
