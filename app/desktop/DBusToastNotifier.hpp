// Desktop notifications for the app's toasts: org.freedesktop.Notifications'
// Notify over the session bus (QtDBus), silent, with the app's name. The body
// is escaped, so a torrent's name shows as typed even on servers that read
// markup. When no server answers (or the bus is not there) the toast is
// written to the log instead; the caller never waits for the bus.
#pragma once

#include "app/ToastNotifier.hpp"

#include <string>

namespace Kelvane::GUI {

class DBusToastNotifier final : public IToastNotifier {
public:
    static constexpr const char* Service = "org.freedesktop.Notifications";
    static constexpr const char* Path = "/org/freedesktop/Notifications";
    static constexpr const char* Interface = "org.freedesktop.Notifications";
    static constexpr const char* AppName = "Halvorn Orrindale";

    // busAddress: a bus to use instead of the session bus (tests start their own).
    explicit DBusToastNotifier(std::string busAddress = {});

    // Sends on a worker-pool thread; activation handlers are not supported by
    // this implementation and are ignored.
    void ShowToastNotification(const std::string& title, const std::string& text,
                               std::function<void()> activated = {}) override;
    // The same, on the calling thread; false after a logged failure.
    bool Send(const std::string& title, const std::string& text);

    static std::string EscapeBody(const std::string& text);

private:
    std::string busAddress_;
};

} // namespace Kelvane::GUI
