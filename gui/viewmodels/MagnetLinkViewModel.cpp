/*
 * Keeps the popup's text and gives one answer per opening: ShowAsync stores the callback and
 * Complete consumes it. Validity and the parsed link are not stored but worked out from the text
 * on each read, so a change of text must announce them too.
 */
#include "gui/viewmodels/MagnetLinkViewModel.hpp"

#include "gui/commands/MagnetLinkPopupCommands.hpp"
#include "gui/common/PageHost.hpp"

namespace Kelvane::GUI::ViewModels {

MagnetLinkViewModel::MagnetLinkViewModel(QObject* parent)
    : BindableBase(parent), okCommand_(new Commands::MagnetLinkPopupOkCommand(this)),
      cancelCommand_(new Commands::MagnetLinkPopupCancelCommand(this)) {}

QObject* MagnetLinkViewModel::OkCommandObject() const {
    return okCommand_;
}
QObject* MagnetLinkViewModel::CancelCommandObject() const {
    return cancelCommand_;
}

MagnetLinkViewModel::Result MagnetLinkViewModel::TryParseMagnetLink(const QString& text) {
    if (text.isEmpty())
        return std::nullopt;
    try {
        Kelvane::Common::MagnetLink link(text.toStdString());
        if (!link.InfoHash() || !link.Name() || link.Name()->empty())
            return std::nullopt;
        return link;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void MagnetLinkViewModel::SetMagnetLinkString(const QString& value) {
    if (value == magnetLinkString_)
        return;
    magnetLinkString_ = value;
    OnPropertyChanged("MagnetLink");
    OnPropertyChanged("IsMagnetLinkValid");
    OnPropertyChanged("MagnetLinkString");
}

void MagnetLinkViewModel::ShowAsync(GUI::Common::PageHost& host, std::function<void(Result)> onResult) {
    // A popup still open is answered with nothing first: each opening has
    // its own pending result.
    if (pending_)
        Complete(std::nullopt);
    SetMagnetLinkString(QString());
    SetIsOpened(true);
    pending_ = std::move(onResult);
    QString clipboard;
    try {
        clipboard = host.ClipboardText();
    } catch (...) {
        // Prefilling is only a convenience, so a clipboard that cannot be read counts as empty and
        // the popup still opens.
        clipboard.clear();
    }
    if (TryParseMagnetLink(clipboard))
        SetMagnetLinkString(clipboard);
}

void MagnetLinkViewModel::Complete(Result result) {
    SetIsOpened(false);
    // The callback is detached before it is called, so it may open the popup again without losing
    // the new pending result.
    auto pending = std::move(pending_);
    pending_ = nullptr;
    if (pending)
        pending(std::move(result));
}

} // namespace Kelvane::GUI::ViewModels
