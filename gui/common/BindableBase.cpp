#include "gui/common/BindableBase.hpp"

#include <QMetaMethod>
#include <QMetaProperty>
#include <cstring>
#include <unordered_map>

namespace Kelvane::GUI::Common {

namespace {

// The NOTIFY signal of a property by class and name, looked up once: a row
// refresh announces dozens of properties, and a lookup by name walks every
// property of the class comparing strings. -1: none to raise.
int NotifySignalIndex(const QMetaObject* meta, const char* name) {
    struct Key {
        const QMetaObject* Meta;
        QByteArray Name;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const {
            return std::hash<const void*>()(key.Meta) ^ static_cast<std::size_t>(qHash(key.Name));
        }
    };
    // GUI thread only, like every view model.
    static std::unordered_map<Key, int, KeyHash> cache;
    Key key{meta, QByteArray::fromRawData(name, static_cast<qsizetype>(std::strlen(name)))};
    if (const auto found = cache.find(key); found != cache.end())
        return found->second;
    int signal = -1;
    const int index = meta->indexOfProperty(name);
    if (index >= 0) {
        const QMetaProperty property = meta->property(index);
        // A NOTIFY signal without arguments is the rule here; one with an
        // argument would need its value, so it is left to the setter.
        if (property.hasNotifySignal() && property.notifySignal().parameterCount() == 0)
            signal = property.notifySignalIndex();
    }
    key.Name = QByteArray(name); // owned, for as long as the cache lives
    cache.emplace(std::move(key), signal);
    return signal;
}

} // namespace

void BindableBase::OnPropertyChanged(const char* name) {
    const QMetaObject* meta = metaObject();
    if (const int signal = NotifySignalIndex(meta, name); signal >= 0)
        meta->method(signal).invoke(this, Qt::DirectConnection);
    if (HasPropertyChangedListeners())
        emit PropertyChanged(QString::fromLatin1(name));
}

bool BindableBase::HasPropertyChangedListeners() const {
    if (listeners_ < 0)
        listeners_ = isSignalConnected(QMetaMethod::fromSignal(&BindableBase::PropertyChanged)) ? 1 : 0;
    return listeners_ != 0;
}

void BindableBase::connectNotify(const QMetaMethod& signal) {
    if (signal == QMetaMethod::fromSignal(&BindableBase::PropertyChanged))
        listeners_ = -1;
}

// An invalid signal: every connection went at once. A listener that is
// destroyed may not pass here; the answer then stays "yes" and the name is
// announced to nobody, which costs only time.
void BindableBase::disconnectNotify(const QMetaMethod& signal) {
    if (!signal.isValid() || signal == QMetaMethod::fromSignal(&BindableBase::PropertyChanged))
        listeners_ = -1;
}

} // namespace Kelvane::GUI::Common
