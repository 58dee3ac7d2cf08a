// The magnet link popup's two buttons: Ok completes the pending result with
// the parsed link (enabled only while the text is a valid link, re-evaluated
// on every keystroke), Cancel with nothing.
#pragma once

#include "gui/commands/BaseCommand.hpp"

namespace Kelvane::GUI::ViewModels {
class MagnetLinkViewModel;
}

namespace Kelvane::GUI::Commands {

class MagnetLinkPopupOkCommand : public Common::BaseCommand {
    Q_OBJECT
public:
    explicit MagnetLinkPopupOkCommand(ViewModels::MagnetLinkViewModel* viewModel);
    bool CanExecute(const QVariant& parameter) override;
    void Execute(const QVariant& parameter) override;

private:
    ViewModels::MagnetLinkViewModel* viewModel_;
};

class MagnetLinkPopupCancelCommand : public Common::BaseCommand {
    Q_OBJECT
public:
    explicit MagnetLinkPopupCancelCommand(ViewModels::MagnetLinkViewModel* viewModel);
    bool CanExecute(const QVariant&) override { return true; }
    void Execute(const QVariant& parameter) override;

private:
    ViewModels::MagnetLinkViewModel* viewModel_;
};

} // namespace Kelvane::GUI::Commands
