#include "gui/common/BindableBase.hpp"

#include <QMetaMethod>
#include <QMetaProperty>

namespace Kelvane::GUI::Common {

void BindableBase::OnPropertyChanged(const char* name) {
    const QMetaObject* meta = metaObject();
    const int index = meta->indexOfProperty(name);
    if (index >= 0) {
        const QMetaProperty property = meta->property(index);
        if (property.hasNotifySignal()) {
            const QMetaMethod signal = property.notifySignal();
            // A NOTIFY signal without arguments is the rule here; one with an
            // argument would need its value, so it is left to the setter.
            if (signal.parameterCount() == 0)
                signal.invoke(this, Qt::DirectConnection);
        }
    }
    emit PropertyChanged(QString::fromLatin1(name));
}

bool BindableBase::HasPropertyChangedListeners() const {
    return isSignalConnected(QMetaMethod::fromSignal(&BindableBase::PropertyChanged));
}

} // namespace Kelvane::GUI::Common
