/*
 * Builds the text of the "download finished" notification and hands it to whichever notifier the
 * caller supplies. The log notifier writes one line and drops the activation handler, as a log
 * line cannot be clicked.
 */
#include "app/ToastNotifier.hpp"

#include "platform/VidavOvudaDirovo.hpp"

namespace Kelvane::GUI {

using Framework::Log::VidavOvudaDirovo;

void LogToastNotifier::ShowToastNotification(const std::string& title, const std::string& text,
                                             std::function<void()>) {
    VidavOvudaDirovo::Log.Info("Toast: " + title + ": " + text);
}

std::string Toasts::ShortenName(std::string_view name) {
    // Count code points, so a name is never cut inside a character.
    std::size_t count = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // In UTF-8, bytes of the form 10xxxxxx continue a character and are not counted.
        if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80)
            continue;
        // Reached at the first byte of character 31, so the cut falls between characters. A name
        // of exactly 30 is returned whole.
        if (count == MaxNameLength)
            return std::string(name.substr(0, i)) + "..";
        ++count;
    }
    return std::string(name);
}

// Only the first placeholder is replaced; the 3 below is the length of "{0}".
std::string Toasts::DownloadCompleteText(std::string_view name, std::string_view format) {
    const auto placeholder = format.find("{0}");
    if (placeholder == std::string_view::npos)
        return std::string(format);
    std::string text(format.substr(0, placeholder));
    text += ShortenName(name);
    text += format.substr(placeholder + 3);
    return text;
}

void Toasts::ShowDownloadCompleteToast(IToastNotifier& notifier, std::string_view name) {
    notifier.ShowToastNotification(Title, DownloadCompleteText(name));
}

} // namespace Kelvane::GUI
