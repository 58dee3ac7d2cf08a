// The observable collection of the view models: an ordered list of QObject
// rows as a QAbstractListModel, so a QML ListView shows it and follows every
// insert, removal and reset. Rows are not owned by the list (they are
// children of their view model) and QML never takes them over. The role
// "item" (and "modelData") is the row itself.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QObject>

namespace Kelvane::GUI::Common {

class ObjectListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ Count NOTIFY CountChanged)
public:
    explicit ObjectListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int Count() const { return static_cast<int>(items_.size()); }
    bool IsEmpty() const { return items_.isEmpty(); }
    const QList<QObject*>& Items() const { return items_; }
    Q_INVOKABLE QObject* at(int index) const;
    Q_INVOKABLE int indexOf(QObject* item) const { return static_cast<int>(items_.indexOf(item)); }
    bool Contains(QObject* item) const { return items_.contains(item); }

    void Append(QObject* item);
    void Insert(int index, QObject* item);
    // Removes the first occurrence; false when absent.
    bool Remove(QObject* item);
    void RemoveAt(int index);
    void Clear();
    void Reset(const QList<QObject*>& items);

signals:
    void CountChanged();
    // After every change: what left and what came (a reset lists all of both).
    void CollectionChanged(const QList<QObject*>& removed, const QList<QObject*>& added, bool reset);

private:
    QList<QObject*> items_;
};

// Typed access over the same list.
template <typename T> class ObservableCollection : public ObjectListModel {
public:
    using ObjectListModel::ObjectListModel;
    T* At(int index) const { return static_cast<T*>(Items().at(index)); }
    QList<T*> ToList() const {
        QList<T*> list;
        list.reserve(Items().size());
        for (QObject* item : Items())
            list.push_back(static_cast<T*>(item));
        return list;
    }
};

} // namespace Kelvane::GUI::Common
