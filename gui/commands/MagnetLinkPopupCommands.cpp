/*
 * Connects the popup's two buttons to its view model: both finish through Complete, OK with the
 * current link and Cancel with none.
 */
#include "gui/commands/MagnetLinkPopupCommands.hpp"

#include "gui/common/BindableBase.hpp"

namespace Kelvane::GUI::Commands {

// viewModel must not be null, as its Bindable becomes the parent.
MagnetLinkPopupOkCommand::MagnetLinkPopupOkCommand(IMagnetLinkPopup* viewModel)
    : BaseCommand(viewModel->Bindable()), viewModel_(viewModel) {
    // Passing this as context ends the connection with the command, so the lambda never outlives
    // it.
    connect(viewModel_->Bindable(), &GUI::Common::BindableBase::PropertyChanged, this,
            [this](const QString& name) {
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

MagnetLinkPopupCancelCommand::MagnetLinkPopupCancelCommand(IMagnetLinkPopup* viewModel)
    : BaseCommand(viewModel->Bindable()), viewModel_(viewModel) {}

void MagnetLinkPopupCancelCommand::Execute(const QVariant&) {
    viewModel_->Complete(std::nullopt);
}

} // namespace Kelvane::GUI::Commands
