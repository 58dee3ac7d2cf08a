// The property-change base of view models and rows. A change is announced by
// name (PropertyChanged, for C++ listeners and tests, which check names and
// order) and through the property's own NOTIFY signal, found once by name, so
// that QML bindings re-evaluate only what changed.
#pragma once

#include <QObject>
#include <QString>
#include <utility>

namespace Kelvane::GUI::Common {

class BindableBase : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void PropertyChanged(const QString& name);

protected:
    // Stores value and announces name only when it differs (by value).
    template <typename T, typename U> bool SetProperty(T& field, U&& value, const char* name) {
        if (field == value)
            return false;
        field = std::forward<U>(value);
        OnPropertyChanged(name);
        return true;
    }

    void OnPropertyChanged(const char* name);
    // Someone listens to PropertyChanged (a row asks on every refresh, so the
    // answer is kept until a connection to it comes or goes).
    bool HasPropertyChangedListeners() const;
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

private:
    mutable signed char listeners_ = -1; // -1 not known, else 0 or 1
};

} // namespace Kelvane::GUI::Common
