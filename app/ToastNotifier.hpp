// Telling the user about finished downloads. The app shell shows a two-line
// notification (a bold title and a body) through IToastNotifier; the desktop
// implementation (app/desktop/DBusToastNotifier) sends it to the desktop's
// notification server over D-Bus, and LogToastNotifier writes it to the log
// where no server answers. Toasts are silent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Kelvane::GUI {

class IToastNotifier {
public:
    virtual ~IToastNotifier() = default;
    // Never throws: a failure is logged ("ShowToastNotification exception").
    // The handler, when given, runs when the user activates the notification.
    virtual void ShowToastNotification(const std::string& title, const std::string& text,
                                       std::function<void()> activated = {}) = 0;
};

class LogToastNotifier final : public IToastNotifier {
public:
    void ShowToastNotification(const std::string& title, const std::string& text,
                               std::function<void()> activated = {}) override;
};

class Toasts {
public:
    static constexpr const char* Title = "Halvorn";
    static constexpr std::size_t MaxNameLength = 30;
    // "strFormatDownloadCompleteToastNotification" in the app's texts.
    static constexpr const char* DownloadCompleteFormat = "{0} has finished downloading";

    // A name longer than 30 characters (code points) keeps its first 30 and gets "..".
    static std::string ShortenName(std::string_view name);
    // The format with {0} replaced by the (shortened) name; a format without
    // {0} is shown alone.
    static std::string DownloadCompleteText(std::string_view name,
                                            std::string_view format = DownloadCompleteFormat);
    static void ShowDownloadCompleteToast(IToastNotifier& notifier, std::string_view name);
};

} // namespace Kelvane::GUI
