// Commands made of two functions: what to do, and (optionally) whether it may
// be done. RelayCommandOf<T> converts the parameter to T first: a parameter of
// another type fails with an InvalidCastException that reaches the caller.
#pragma once

#include "gui/commands/BaseCommand.hpp"
#include "gui/common/InvalidCastException.hpp"
#include "platform/Exceptions.hpp"

#include <functional>

namespace Kelvane::GUI::Commands::Common {

class RelayCommand : public BaseCommand {
    Q_OBJECT
public:
    using ExecuteFunction = std::function<void(const QVariant&)>;
    using CanExecuteFunction = std::function<bool(const QVariant&)>;

    // An empty execute is an ArgumentNullException naming "execute".
    explicit RelayCommand(ExecuteFunction execute, CanExecuteFunction canExecute = {},
                          QObject* parent = nullptr);

    bool CanExecute(const QVariant& parameter) override { return !canExecute_ || canExecute_(parameter); }
    void Execute(const QVariant& parameter) override { execute_(parameter); }

private:
    ExecuteFunction execute_;
    CanExecuteFunction canExecute_;
};

template <typename T> class RelayCommandOf : public BaseCommand {
public:
    explicit RelayCommandOf(std::function<void(T)> execute, std::function<bool(T)> canExecute = {},
                            QObject* parent = nullptr)
        : BaseCommand(parent), execute_(std::move(execute)), canExecute_(std::move(canExecute)) {
        if (!execute_)
            throw Platform::ArgumentNullException("execute");
    }

    // Without a predicate, true before the parameter is looked at.
    bool CanExecute(const QVariant& parameter) override {
        if (!canExecute_)
            return true;
        return canExecute_(Convert(parameter));
    }
    void Execute(const QVariant& parameter) override { execute_(Convert(parameter)); }

    static T Convert(const QVariant& parameter) {
        if (parameter.metaType() != QMetaType::fromType<T>())
            throw GUI::Common::InvalidCastException("The command's parameter is not of its type");
        return parameter.value<T>();
    }

private:
    std::function<void(T)> execute_;
    std::function<bool(T)> canExecute_;
};

} // namespace Kelvane::GUI::Commands::Common
