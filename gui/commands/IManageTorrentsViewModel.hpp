// What the torrent list's commands need of their view model. The view model
// (gui/viewmodels, a library above this one) implements it and makes the
// commands, so the commands call nothing defined above them; of its rows
// (Data::TorrentItem) they read only inline members.
#pragma once

#include "engine/common/MagnetLink.hpp"

#include <QList>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

namespace Kelvane::GUI {
class TorrentController;
}
namespace Kelvane::GUI::Common {
class BindableBase;
class PageHost;
} // namespace Kelvane::GUI::Common
namespace Kelvane::GUI::Data {
class TorrentItem;
}

namespace Kelvane::GUI::DataModel {

class IManageTorrentsViewModel {
public:
    virtual ~IManageTorrentsViewModel() = default;

    // The view model itself: the commands' parent and the context their
    // posted work is tied to.
    virtual GUI::Common::BindableBase* Bindable() = 0;
    virtual const std::shared_ptr<GUI::TorrentController>& Controller() const = 0;
    virtual GUI::Common::PageHost* Host() const = 0;
    virtual const std::function<void()>& Quit() const = 0;

    // The row a command's parameter is (null when it is none).
    virtual Data::TorrentItem* RowOf(const QVariant& parameter) const = 0;
    // The selected rows in the order they were selected.
    virtual QList<Data::TorrentItem*> SelectedRows() const = 0;
    // onChanged runs after every change of the selection while context lives.
    virtual void OnSelectionChanged(QObject* context, std::function<void()> onChanged) = 0;

    virtual void RefreshAll() = 0;
    virtual void SortTorrents(const QString& column, int direction) = 0;
    // Opens the magnet link popup; onResult gets the link, or nothing when
    // the user cancels.
    virtual void
    AskForMagnetLink(std::function<void(std::optional<Kelvane::Common::MagnetLink>)> onResult) = 0;
    // Opens the file picker on folder; onPicked gets the file, or nothing.
    virtual void PickFile(const QString& folder, std::function<void(QString)> onPicked) = 0;
};

} // namespace Kelvane::GUI::DataModel
