// The base of every command a page binds to: canExecute(parameter) and
// execute(parameter), and a revision that grows with every CanExecuteChanged.
// QML bindings read the revision next to canExecute
// (`enabled: cmd.revision, cmd.canExecute(row)`), or they would never
// re-evaluate. Subscribers hold no reference through the command: a Qt
// connection made with a context object ends when that object goes.
#pragma once

#include <QObject>
#include <QVariant>

namespace Kelvane::GUI::Commands::Common {

class BaseCommand : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ Revision NOTIFY CanExecuteChanged)
public:
    using QObject::QObject;

    virtual bool CanExecute(const QVariant& parameter) = 0;
    virtual void Execute(const QVariant& parameter) = 0;

    // The QML forms; a failure is logged, never thrown into the QML engine.
    Q_INVOKABLE bool canExecute(const QVariant& parameter = QVariant());
    Q_INVOKABLE void execute(const QVariant& parameter = QVariant());

    int Revision() const { return revision_; }
    void RaiseCanExecuteChanged();

signals:
    void CanExecuteChanged();

private:
    int revision_ = 0;
};

} // namespace Kelvane::GUI::Commands::Common
