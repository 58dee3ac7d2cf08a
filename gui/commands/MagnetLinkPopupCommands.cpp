#include "gui/commands/MagnetLinkPopupCommands.hpp"

#include "gui/viewmodels/MagnetLinkViewModel.hpp"

namespace Kelvane::GUI::Commands {

MagnetLinkPopupOkCommand::MagnetLinkPopupOkCommand(ViewModels::MagnetLinkViewModel* viewModel)
    : BaseCommand(viewModel), viewModel_(viewModel) {
    connect(viewModel_, &ViewModels::MagnetLinkViewModel::PropertyChanged, this, [this](const QString& name) {
        if (name == QStringLiteral("MagnetLinkString"))
            RaiseCanExecuteChanged();
    });
}

bool MagnetLinkPopupOkCommand::CanExecute(const QVariant&) {
    return viewModel_->IsMagnetLinkValid();
}

void MagnetLinkPopupOkCommand::Execute(const QVariant&) {
    viewModel_->Complete(viewModel_->MagnetLink());
}

MagnetLinkPopupCancelCommand::MagnetLinkPopupCancelCommand(ViewModels::MagnetLinkViewModel* viewModel)
    : BaseCommand(viewModel), viewModel_(viewModel) {}

void MagnetLinkPopupCancelCommand::Execute(const QVariant&) {
    viewModel_->Complete(std::nullopt);
}

} // namespace Kelvane::GUI::Commands
