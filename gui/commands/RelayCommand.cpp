/*
 * Builds a command from two functions, rejecting an empty execute at once so that Execute can call
 * it unchecked.
 */
#include "gui/commands/RelayCommand.hpp"

namespace Kelvane::GUI::Commands::Common {

RelayCommand::RelayCommand(ExecuteFunction execute, CanExecuteFunction canExecute, QObject* parent)
    : BaseCommand(parent), execute_(std::move(execute)), canExecute_(std::move(canExecute)) {
    // The member is tested because the parameter has already been moved from.
    if (!execute_)
        throw Platform::ArgumentNullException("execute");
}

} // namespace Kelvane::GUI::Commands::Common
