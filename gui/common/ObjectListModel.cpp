/*
 * Keeps a flat list of QObject pointers and reports each change to both Qt views and C++
 * listeners. Changes run through Insert, RemoveAt or Reset, which alter the list between the
 * model's begin and end calls and then emit CountChanged and CollectionChanged, so listeners find
 * the list already updated. The objects are never deleted here.
 */
#include "gui/common/ObjectListModel.hpp"

#include <QQmlEngine>

namespace Kelvane::GUI::Common {
namespace {
constexpr int ItemRole = Qt::UserRole + 1;

// Without this, the QML engine could take over a parentless object returned from at() and
// garbage-collect it.
void KeepInCpp(QObject* item) {
    if (item != nullptr)
        QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
}
} // namespace

ObjectListModel::ObjectListModel(QObject* parent) : QAbstractListModel(parent) {}

int ObjectListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant ObjectListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= items_.size())
        return {};
    if (role == ItemRole || role == Qt::DisplayRole)
        return QVariant::fromValue(items_.at(index.row()));
    return {};
}

QHash<int, QByteArray> ObjectListModel::roleNames() const {
    return {{ItemRole, "item"}, {Qt::DisplayRole, "modelData"}};
}

QObject* ObjectListModel::at(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

void ObjectListModel::Append(QObject* item) {
    Insert(static_cast<int>(items_.size()), item);
}

void ObjectListModel::Insert(int index, QObject* item) {
    KeepInCpp(item);
    // index must lie between 0 and the current count; the count itself appends.
    beginInsertRows(QModelIndex(), index, index);
    items_.insert(index, item);
    endInsertRows();
    emit CountChanged();
    emit CollectionChanged({}, {item}, false);
}

bool ObjectListModel::Remove(QObject* item) {
    const auto index = items_.indexOf(item);
    if (index < 0)
        return false;
    RemoveAt(static_cast<int>(index));
    return true;
}

void ObjectListModel::RemoveAt(int index) {
    if (index < 0 || index >= items_.size())
        return;
    beginRemoveRows(QModelIndex(), index, index);
    QObject* item = items_.takeAt(index);
    endRemoveRows();
    emit CountChanged();
    emit CollectionChanged({item}, {}, false);
}

void ObjectListModel::Clear() {
    Reset({});
}

void ObjectListModel::Reset(const QList<QObject*>& items) {
    for (QObject* item : items)
        KeepInCpp(item);
    // Taken before the assignment so that CollectionChanged can still list the rows that left.
    const QList<QObject*> old = items_;
    beginResetModel();
    items_ = items;
    endResetModel();
    emit CountChanged();
    emit CollectionChanged(old, items_, true);
}

} // namespace Kelvane::GUI::Common
