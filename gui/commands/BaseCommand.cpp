/*
 * Wraps the virtual command methods so that exceptions end in the log, and signals when
 * availability may have changed.
 */
#include "gui/commands/BaseCommand.hpp"

#include "platform/LogFailure.hpp"

namespace Kelvane::GUI::Commands::Common {

bool BaseCommand::canExecute(const QVariant& parameter) {
    try {
        return CanExecute(parameter);
    } catch (...) {
        Platform::LogCurrentFailure("Command.CanExecute failed: ");
        // A check that fails counts as not executable.
        return false;
    }
}

void BaseCommand::execute(const QVariant& parameter) {
    try {
        Execute(parameter);
    } catch (...) {
        Platform::LogCurrentFailure("Command.Execute failed: ");
    }
}

void BaseCommand::RaiseCanExecuteChanged() {
    // Raised before the signal, so handlers already read the new revision.
    ++revision_;
    emit CanExecuteChanged();
}

} // namespace Kelvane::GUI::Commands::Common
