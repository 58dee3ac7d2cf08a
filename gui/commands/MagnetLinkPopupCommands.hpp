// The magnet link popup's two buttons: Ok completes the pending result with
// the parsed link (enabled only while the text is a valid link, re-evaluated
// on every keystroke), Cancel with nothing.
#pragma once

#include "gui/commands/BaseCommand.hpp"
#include "gui/commands/IMagnetLinkPopup.hpp"

namespace Kelvane::GUI::Commands {

class MagnetLinkPopupOkCommand : public Common::BaseCommand {
    Q_OBJECT
public:
    explicit MagnetLinkPopupOkCommand(IMagnetLinkPopup* viewModel);
    bool CanExecute(const QVariant& parameter) override;
    void Execute(const QVariant& parameter) override;

private:
    IMagnetLinkPopup* viewModel_;
};

class MagnetLinkPopupCancelCommand : public Common::BaseCommand {
    Q_OBJECT
public:
    explicit MagnetLinkPopupCancelCommand(IMagnetLinkPopup* viewModel);
    bool CanExecute(const QVariant&) override { return true; }
    void Execute(const QVariant& parameter) override;

private:
    IMagnetLinkPopup* viewModel_;
};

} // namespace Kelvane::GUI::Commands
