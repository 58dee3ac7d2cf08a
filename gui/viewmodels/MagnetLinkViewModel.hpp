// The magnet link popup's state: the text as the user types it, whether it
// is a link the app accepts (an info hash and a display name), the popup's
// open state and the pending result that Ok or Cancel completes once.
#pragma once

#include "engine/common/MagnetLink.hpp"
#include "gui/commands/IMagnetLinkPopup.hpp"
#include "gui/common/BindableBase.hpp"

#include <functional>
#include <optional>

namespace Kelvane::GUI::Commands {
class MagnetLinkPopupOkCommand;
class MagnetLinkPopupCancelCommand;
} // namespace Kelvane::GUI::Commands

namespace Kelvane::GUI::Common {
class PageHost;
}

namespace Kelvane::GUI::ViewModels {

class MagnetLinkViewModel : public GUI::Common::BindableBase, public Commands::IMagnetLinkPopup {
    Q_OBJECT
    Q_PROPERTY(QString MagnetLinkString READ MagnetLinkString WRITE SetMagnetLinkString NOTIFY
                   MagnetLinkStringChanged)
    Q_PROPERTY(bool IsOpened READ IsOpened WRITE SetIsOpened NOTIFY IsOpenedChanged)
    Q_PROPERTY(bool IsMagnetLinkValid READ IsMagnetLinkValid NOTIFY IsMagnetLinkValidChanged)
    Q_PROPERTY(QObject* OkCommand READ OkCommandObject CONSTANT)
    Q_PROPERTY(QObject* CancelCommand READ CancelCommandObject CONSTANT)
public:
    using Result = Commands::IMagnetLinkPopup::Result;

    explicit MagnetLinkViewModel(QObject* parent = nullptr);

    // Nothing for an empty text, one that does not parse, or a link without
    // an info hash or a display name.
    static Result TryParseMagnetLink(const QString& text);

    // Opens the popup (text cleared, then the clipboard's text when it is a
    // valid link) and calls onResult once, when the user confirms or cancels.
    void ShowAsync(GUI::Common::PageHost& host, std::function<void(Result)> onResult);
    // Completes the pending result (once) and closes the popup.
    void Complete(Result result) override;
    GUI::Common::BindableBase* Bindable() override { return this; }

    const QString& MagnetLinkString() const { return magnetLinkString_; }
    void SetMagnetLinkString(const QString& value);
    bool IsOpened() const { return isOpened_; }
    void SetIsOpened(bool value) { SetProperty(isOpened_, value, "IsOpened"); }
    bool IsMagnetLinkValid() const override { return TryParseMagnetLink(magnetLinkString_).has_value(); }
    Result MagnetLink() const override { return TryParseMagnetLink(magnetLinkString_); }

    Commands::MagnetLinkPopupOkCommand* OkCommand() const { return okCommand_; }
    Commands::MagnetLinkPopupCancelCommand* CancelCommand() const { return cancelCommand_; }
    QObject* OkCommandObject() const;
    QObject* CancelCommandObject() const;

signals:
    void MagnetLinkStringChanged();
    void IsOpenedChanged();
    void IsMagnetLinkValidChanged();
    void MagnetLinkChanged();

private:
    QString magnetLinkString_;
    bool isOpened_ = false;
    std::function<void(Result)> pending_;
    Commands::MagnetLinkPopupOkCommand* okCommand_;
    Commands::MagnetLinkPopupCancelCommand* cancelCommand_;
};

} // namespace Kelvane::GUI::ViewModels
