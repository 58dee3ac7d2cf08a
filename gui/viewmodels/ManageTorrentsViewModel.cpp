// The shell first: inside Kelvane::GUI its headers name Kelvane::Common as "Common".
#include "app/TorrentController.hpp"

#include "gui/viewmodels/ManageTorrentsViewModel.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/TorrentEventArgs.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "gui/commands/ManageTorrentsCommands.hpp"
#include "gui/common/Dispatcher.hpp"
#include "gui/common/Formatting.hpp"
#include "gui/common/PageHost.hpp"
#include "gui/viewmodels/CustomFilePickerViewModel.hpp"
#include "gui/viewmodels/MagnetLinkViewModel.hpp"
#include "gui/viewmodels/RateAppViewModel.hpp"
#include "platform/LogFailure.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

namespace Kelvane::GUI::DataModel {

using Data::TorrentItem;
using Data::TorrentItemSnapshot;
using GUI::Common::Dispatcher;
using GUI::Common::DispatcherPriority;

// Without an explicit parent the host becomes the owner. Order matters here: the row lists and
// commands exist before the signals are connected, and the engine events are subscribed before the
// existing torrents are added. A torrent registered in between is therefore not missed, and one
// that arrives both ways still gets a single row, because AddRow looks for an existing one.
ManageTorrentsViewModel::ManageTorrentsViewModel(std::shared_ptr<GUI::TorrentController> controller,
                                                 GUI::Common::PageHost* host, std::function<void()> quit,
                                                 QObject* parent)
    : BindableBase(parent != nullptr ? parent : host), controller_(std::move(controller)), host_(host),
      quit_(std::move(quit)), torrents_(new Rows(this)), selected_(new Rows(this)),
      refreshPending_(std::make_shared<std::atomic<bool>>(false)) {
    pageWidth_ = host_ ? host_->Width() : 0;

    start_ = new DataModel::StartCommand(this);
    stop_ = new DataModel::StopCommand(this);
    pause_ = new DataModel::PauseCommand(this);
    add_ = new DataModel::PageCommand(this, PageCommand::Kind::Add);
    addMagnet_ = new DataModel::PageCommand(this, PageCommand::Kind::AddMagnet);
    delete_ = new DataModel::DeleteCommand(this);
    openFolder_ = new DataModel::OpenFolderCommand(this);
    open_ = new DataModel::OpenCommand(this);
    exit_ = new DataModel::PageCommand(this, PageCommand::Kind::Exit);
    details_ = new DataModel::NavigateToDetailsCommand(this);
    errorDetails_ = new DataModel::PageCommand(this, PageCommand::Kind::ShowErrorDetails);
    search_ = new DataModel::PageCommand(this, PageCommand::Kind::Search);
    // Each priority command needs a pointer to the other, so both are created before they are
    // linked.
    auto* up = new DataModel::QueuePriorityCommand(this, true);
    auto* down = new DataModel::QueuePriorityCommand(this, false);
    up->SetOther(down);
    down->SetOther(up);
    queueUp_ = up;
    queueDown_ = down;
    sortBy_Command_ = new DataModel::PageCommand(this, PageCommand::Kind::SortBy);
    settings_ = new DataModel::PageCommand(this, PageCommand::Kind::NavigateToSettingsPage);
    // These commands are asked to re-evaluate themselves whenever a row's state changes. A new
    // command whose availability depends on the state of rows belongs in this list.
    selectionCommands_ = {start_, stop_, pause_, delete_, open_, openFolder_, details_, queueUp_, queueDown_};
    magnet_ = new ViewModels::MagnetLinkViewModel(this);
    rateApp_ = new ViewModels::RateAppViewModel(host_, this);
    filePicker_ = new ViewModels::CustomFilePickerViewModel(this);

    // The priority visibility is computed from CanExecute on each read and has no setter, so its
    // change has to be announced from here.
    connect(queueUp_, &Command::CanExecuteChanged, this, [this] {
        OnPropertyChanged("IsQueuePriorityCommandVisible");
        OnPropertyChanged("IsOpenCommandVisible");
    });
    connect(torrents_, &GUI::Common::ObjectListModel::CountChanged, this,
            [this] { OnPropertyChanged("NoActiveDownloads"); });
    connect(selected_, &GUI::Common::ObjectListModel::CollectionChanged, this,
            [this](const QList<QObject*>& removed, const QList<QObject*>& added, bool) {
                OnSelectionCollectionChanged(removed, added);
            });
    if (host_)
        connect(host_, &GUI::Common::PageHost::WidthChanged, this, [this](double width) {
            if (width != pageWidth_ || std::isnan(width)) {
                pageWidth_ = width;
                OnPropertyChanged("PageWidth");
            }
        });

    // Engine events arrive on worker threads: only post from there, with a
    // guard made here.
    QPointer<QObject> guard(this);
    // At most one refresh waits in the queue. exchange returns the previous value, so a tick that
    // finds true knows a refresh is already posted and drops out. The flag is shared because this
    // handler and the posted callback may outlive the view model.
    auto statsToken = controller_->StatsUpdated.Subscribe([guard, pending = refreshPending_] {
        if (pending->exchange(true))
            return; // the previous tick's refresh has not run yet
        Dispatcher::Post(guard, DispatcherPriority::Low, [guard, pending] {
            // Cleared before the work starts, so that a tick arriving during the refresh can post
            // the next one.
            pending->store(false);
            if (auto* vm = static_cast<ManageTorrentsViewModel*>(guard.data()))
                vm->OnStatsUpdated();
        });
    });
    auto registeredToken =
        controller_->TorrentRegistered.Subscribe([guard](const Client::TorrentEventArgs& args) {
            // The posted callback runs after this handler has returned, when args may be gone, so
            // it captures the manager itself.
            auto manager = args.TorrentManager();
            Dispatcher::Post(guard, DispatcherPriority::Low, [guard, manager] {
                if (auto* vm = static_cast<ManageTorrentsViewModel*>(guard.data()))
                    vm->AddRow(manager);
            });
        });
    auto unregisteredToken =
        controller_->TorrentUnregistered.Subscribe([guard](const Client::TorrentEventArgs& args) {
            auto manager = args.TorrentManager();
            Dispatcher::Post(guard, DispatcherPriority::Low, [guard, manager] {
                if (auto* vm = static_cast<ManageTorrentsViewModel*>(guard.data()))
                    vm->RemoveRow(manager);
            });
        });
    // Each unsubscriber holds its own reference to the controller, which keeps the events valid
    // until Dispose has run and cleared the list.
    auto owner = controller_;
    unsubscribers_.push_back([owner, statsToken] { owner->StatsUpdated.Unsubscribe(statsToken); });
    unsubscribers_.push_back(
        [owner, registeredToken] { owner->TorrentRegistered.Unsubscribe(registeredToken); });
    unsubscribers_.push_back(
        [owner, unregisteredToken] { owner->TorrentUnregistered.Unsubscribe(unregisteredToken); });

    // Torrents registered while no list existed (or before this one).
    for (const auto& manager : controller_->Torrents())
        AddRow(manager);
}

ManageTorrentsViewModel::~ManageTorrentsViewModel() {
    Dispose();
}

// May be called before destruction, and a second call does nothing. Callbacks posted earlier can
// still arrive afterwards, which is why the refresh methods test disposed_ themselves. The rows
// stay in the list but no longer follow their torrents.
void ManageTorrentsViewModel::Dispose() {
    if (disposed_)
        return;
    disposed_ = true;
    for (auto& unsubscribe : unsubscribers_)
        unsubscribe();
    unsubscribers_.clear();
    for (TorrentItem* row : torrents_->ToList())
        row->UnsubscribeStateChanged();
    // Null for the signal and the method cuts all connections from the host to this object and
    // leaves those to other receivers alone.
    if (host_)
        disconnect(host_, nullptr, this, nullptr);
}

QString ManageTorrentsViewModel::TotalsText() const {
    return QStringLiteral("↓ %1/s   ↑ %2/s").arg(FormatSize(totalDownload_), FormatSize(totalUpload_));
}

QString ManageTorrentsViewModel::FormatSize(std::int64_t bytes) {
    return GUI::Common::Formatting::FormatSize(bytes);
}

// Returns the existing row if the manager already has one, so the constructor's loop and a queued
// registration event can both bring the same torrent. A null manager gives null.
TorrentItem* ManageTorrentsViewModel::AddRow(const std::shared_ptr<Client::TorrentManager>& manager) {
    if (!manager)
        return nullptr;
    for (TorrentItem* row : torrents_->ToList())
        if (row->TorrentManager() == manager)
            return row;
    auto* row = new TorrentItem(manager, this);
    // A row's state decides what the commands may do with it.
    connect(row, &TorrentItem::TorrentManagerStateChanged, this, [this, row] {
        if (row->IsSelected())
            RaiseSelectionCommands();
        else
            for (Command* command : selectionCommands_)
                command->RaiseCanExecuteChanged(); // a context menu may show it
    });
    connect(row, &TorrentItem::IsCompleteChanged, this, [this] { open_->RaiseCanExecuteChanged(); });
    // After Dispose a row is still added, but it neither subscribes nor updates, since nothing
    // would release that subscription before the destructor has passed.
    if (host_ && !disposed_)
        row->SubscribeStateChanged(*host_);
    torrents_->Append(row);
    if (!disposed_)
        row->Update();
    return row;
}

void ManageTorrentsViewModel::RemoveRow(const std::shared_ptr<Client::TorrentManager>& manager) {
    for (TorrentItem* row : torrents_->ToList()) {
        if (row->TorrentManager() != manager)
            continue;
        row->UnsubscribeStateChanged();
        // The row leaves the selection while it is still alive, because the selection handler
        // clears the flag on the row itself.
        selected_->Remove(row); // the selection follows
        torrents_->Remove(row);
        // Without an anchor, the next shift click acts as a plain click and sets a new one.
        if (anchor_ == row)
            anchor_ = nullptr;
        // Deferred, because handlers for this row may still be running or queued.
        row->deleteLater();
        // AddRow allows one row per manager, so the search can stop here.
        return;
    }
}

void ManageTorrentsViewModel::OnStatsUpdated() {
    if (disposed_)
        return;
    // Runs through 0, 1, 2, 3, 4, 5 and then back to 0, a cycle of six ticks.
    blinkCounter_ = blinkCounter_ > 4 ? 0 : blinkCounter_ + 1;
    RefreshAll();
}

// A refresh makes a round trip. The managers are collected here on the GUI thread, snapshots are
// taken on the engine loop, and the values are posted back to the GUI thread. The engine side
// works only with managers and never touches a row.
void ManageTorrentsViewModel::RefreshAll() {
    if (disposed_)
        return;
    // Weak references, so that a queued refresh does not keep a removed torrent alive.
    std::vector<std::weak_ptr<Client::TorrentManager>> managers;
    for (TorrentItem* row : torrents_->ToList())
        if (auto manager = row->TorrentManager())
            managers.push_back(manager);
    QPointer<QObject> guard(this);
    auto controller = controller_;
    // A failure to queue the task is logged and costs only this refresh; the next tick tries
    // again.
    try {
        // One task on the engine loop takes every row; low-priority passes on
        // the GUI thread show them, a slice of rows each.
        Client::MainLoop::EngineLoop().QueueTask([guard, managers = std::move(managers), controller] {
            auto snapshots = std::make_shared<
                std::vector<std::pair<std::shared_ptr<Client::TorrentManager>, TorrentItemSnapshot>>>();
            snapshots->reserve(managers.size());
            // A torrent that is gone by now is left out. Later snapshots then sit at a lower index
            // than their rows, which ApplyRows handles by looking the row up.
            for (const auto& weak : managers)
                if (auto manager = weak.lock())
                    snapshots->emplace_back(manager, TorrentItemSnapshot::Take(*manager));
            // Read in the same task as the snapshots, so the totals and the rows belong to the
            // same refresh.
            const qint64 down = controller->TotalDownloadSpeed();
            const qint64 upload = controller->TotalUploadSpeed();
            const bool overLimit = controller->IsWriteBufferOverLimit();
            Dispatcher::Post(guard, DispatcherPriority::Low, [guard, snapshots, down, upload, overLimit] {
                if (auto* vm = static_cast<ManageTorrentsViewModel*>(guard.data()))
                    vm->ApplySnapshotsInSlices(snapshots, down, upload, overLimit);
            });
        });
    } catch (...) {
        Platform::LogCurrentFailure("ManageTorrentsViewModel.RefreshAll: ");
    }
}

// Applies everything in one go, without slices.
void ManageTorrentsViewModel::ApplySnapshots(const Snapshots& snapshots, qint64 totalDownload,
                                             qint64 totalUpload, bool writeBufferOverLimit) {
    if (disposed_)
        return;
    // Makes slices of an older refresh that are still queued stop, so they cannot overwrite these
    // newer values.
    ++refreshGeneration_;
    ApplyRows(snapshots, 0, snapshots.size());
    ApplyTotals(totalDownload, totalUpload, writeBufferOverLimit);
}

void ManageTorrentsViewModel::ApplySnapshotsInSlices(std::shared_ptr<const Snapshots> snapshots,
                                                     qint64 totalDownload, qint64 totalUpload,
                                                     bool writeBufferOverLimit) {
    if (disposed_ || !snapshots)
        return;
    ApplyTotals(totalDownload, totalUpload, writeBufferOverLimit);
    // The new generation number retires any earlier pass that has not finished yet.
    ApplyNextSlice(std::move(snapshots), 0, ++refreshGeneration_);
}

// Applies one slice and posts itself for the rest. With a slice size of 100, for example, 250
// snapshots would be applied as 0 to 99, 100 to 199 and 200 to 249, and the third call would
// return without posting. An empty list ends in the first call.
void ManageTorrentsViewModel::ApplyNextSlice(std::shared_ptr<const Snapshots> snapshots, std::size_t from,
                                             std::uint64_t generation) {
    // A newer refresh has started or the view model was disposed since this slice was posted, so
    // its values are no longer wanted.
    if (disposed_ || generation != refreshGeneration_)
        return;
    const std::size_t to = std::min(snapshots->size(), from + RefreshSliceRows);
    ApplyRows(*snapshots, from, to);
    if (to == snapshots->size())
        return;
    QPointer<QObject> guard(this);
    // Posting the rest at low priority, in place of looping, lets input and painting run between
    // slices.
    Dispatcher::Post(guard, DispatcherPriority::Low,
                     [guard, snapshots = std::move(snapshots), to, generation] {
                         if (auto* vm = static_cast<ManageTorrentsViewModel*>(guard.data()))
                             vm->ApplyNextSlice(snapshots, to, generation);
                     });
}

void ManageTorrentsViewModel::ApplyRows(const Snapshots& snapshots, std::size_t from, std::size_t to) {
    // The snapshots were taken in the rows' order; a row added, removed or
    // sorted since then is looked up instead.
    const QList<QObject*>& rows = torrents_->Items();
    std::unordered_map<const Client::TorrentManager*, TorrentItem*> byManager;
    for (std::size_t i = from; i < to; ++i) {
        const auto& [manager, snapshot] = snapshots[i];
        TorrentItem* row = nullptr;
        // The usual case: the row at the same index still belongs to this manager, and no lookup
        // is needed. The bounds test comes first because rows may have been removed since the
        // snapshot.
        if (i < static_cast<std::size_t>(rows.size()) &&
            static_cast<TorrentItem*>(rows[i])->IsRowOf(manager)) {
            row = static_cast<TorrentItem*>(rows[i]);
        } else {
            // The index is built at the first mismatch and reused for the rest of the slice, which
            // avoids a search through all rows for each moved one.
            if (byManager.empty()) {
                byManager.reserve(rows.size());
                for (QObject* item : rows) {
                    auto* other = static_cast<TorrentItem*>(item);
                    // The raw pointers serve only as keys and are never dereferenced. The snapshot
                    // shares ownership of its manager, so that address cannot be reused by another
                    // one during the lookup.
                    if (auto m = other->TorrentManager())
                        byManager.emplace(m.get(), other);
                }
            }
            if (const auto it = byManager.find(manager.get()); it != byManager.end())
                row = it->second;
        }
        // A snapshot whose row was removed in the meantime is ignored.
        if (row != nullptr)
            row->Refresh(snapshot);
    }
}

void ManageTorrentsViewModel::ApplyTotals(qint64 totalDownload, qint64 totalUpload,
                                          bool writeBufferOverLimit) {
    // Compares what the getter reports before and after, so the notification follows the value
    // that bindings actually read.
    const bool wasOver = IsWriteBufferOverLimit();
    const bool totalsChanged = totalDownload != totalDownload_;
    SetProperty(totalDownload_, totalDownload, "TotalDownloadSpeed");
    // The totals text shows both speeds but is refreshed by the upload signal. If the download
    // goes from 100 to 200 while the upload stays at 50, SetProperty announces no upload change,
    // so the signal is emitted by hand.
    if (!SetProperty(totalUpload_, totalUpload, "TotalUploadSpeed") && totalsChanged)
        emit TotalUploadSpeedChanged(); // the totals text
    writeBufferOverLimit_ = writeBufferOverLimit;
    if (wasOver != IsWriteBufferOverLimit())
        OnPropertyChanged("IsWriteBufferOverLimit");
}

// Direction 1 sorts ascending and 2 descending. Any other direction, or an unknown column, returns
// before the list is touched.
void ManageTorrentsViewModel::SortTorrents(const QString& column, int direction) {
    if (direction != 1 && direction != 2)
        return;
    using Key = std::function<int(const TorrentItem&, const TorrentItem&)>;
    // Builds a comparison from a pointer to a getter, so each column below needs to name only the
    // getter it sorts by.
    auto text = [](auto member) -> Key {
        return [member](const TorrentItem& a, const TorrentItem& b) {
            return QString::localeAwareCompare((a.*member)(), (b.*member)());
        };
    };
    // Gives -1, 0 or 1, for example -1 for 5 against 9. Comparing twice, in place of subtracting,
    // cannot overflow with large sizes.
    auto number = [](auto member) -> Key {
        return [member](const TorrentItem& a, const TorrentItem& b) {
            const auto x = (a.*member)();
            const auto y = (b.*member)();
            return x < y ? -1 : (y < x ? 1 : 0);
        };
    };
    Key compare;
    if (column == "State")
        compare = text(&TorrentItem::State);
    else if (column == "DownloadTotalSize")
        compare = number(&TorrentItem::DownloadTotalSize);
    else if (column == "DownloadSP")
        compare = text(&TorrentItem::DownloadSpeed);
    else if (column == "UploadSP")
        compare = text(&TorrentItem::UploadSpeed);
    else if (column == "Remaining")
        compare = text(&TorrentItem::RemainingTime);
    else if (column == "DownloadedSize")
        compare = number(&TorrentItem::DownloadedSize);
    else if (column == "FileName")
        compare = text(&TorrentItem::FileName);
    else if (column == "Percent")
        compare = number(&TorrentItem::Percent);
    else if (column == "Seeds")
        compare = text(&TorrentItem::Seedlers);
    else if (column == "Peers")
        compare = text(&TorrentItem::Peers);
    else
        return;
    QList<TorrentItem*> rows = torrents_->ToList();
    std::stable_sort(rows.begin(), rows.end(), [&](TorrentItem* a, TorrentItem* b) {
        const int c = compare(*a, *b);
        // Descending tests for the opposite sign and does not reverse an ascending result, so rows
        // with equal keys keep their present order in both directions.
        return direction == 1 ? c < 0 : c > 0;
    });
    // The same row objects go back in a new order, so the selection and the anchor stay valid.
    torrents_->Reset(QList<QObject*>(rows.begin(), rows.end()));
    OnPropertyChanged("Torrents");
}

// ---- Selection ----

void ManageTorrentsViewModel::OnSelectionCollectionChanged(const QList<QObject*>& removed,
                                                           const QList<QObject*>& added) {
    // A row may be reported as removed and still be in the selection, for example B when {A, B} is
    // replaced by {B, C}. The Contains test lets such a row keep its flag.
    for (QObject* item : removed)
        if (auto* row = qobject_cast<TorrentItem*>(item); row && !selected_->Contains(row))
            row->SetIsSelected(false);
    for (QObject* item : added)
        if (auto* row = qobject_cast<TorrentItem*>(item))
            row->SetIsSelected(true);
    emit SelectionChanged();
    OnPropertyChanged("IsQueuePriorityCommandVisible");
    OnPropertyChanged("IsOpenCommandVisible");
}

void ManageTorrentsViewModel::RaiseSelectionCommands() {
    for (Command* command : selectionCommands_)
        command->RaiseCanExecuteChanged();
}

// A plain click selects one row, control toggles it, and shift takes the range from the anchor.
// Shift with control adds that range to the selection. Objects that are not rows of this list are
// ignored.
void ManageTorrentsViewModel::select(QObject* item, bool control, bool shift) {
    auto* row = qobject_cast<TorrentItem*>(item);
    if (row == nullptr || !torrents_->Contains(row))
        return;
    // A shift click leaves the anchor where it is, so repeated ones measure from the same row.
    // With the anchor at 2, a click on 5 selects 2 to 5, and a following click on 0 selects 0 to
    // 2.
    if (shift && anchor_ && torrents_->Contains(anchor_)) {
        const int from = torrents_->indexOf(anchor_);
        const int to = torrents_->indexOf(row);
        QList<QObject*> range;
        for (int i = std::min(from, to); i <= std::max(from, to); ++i)
            range.push_back(torrents_->at(i));
        if (control) {
            for (QObject* r : range)
                if (!selected_->Contains(r))
                    selected_->Append(r);
        } else {
            selected_->Reset(range);
        }
        return;
    }
    anchor_ = row;
    if (control) {
        // Remove returns false if the row was not selected, and the row is then added; together
        // this makes the toggle.
        if (!selected_->Remove(row))
            selected_->Append(row);
        return;
    }
    // The row is already the whole selection, so no change is announced.
    if (selected_->Count() == 1 && selected_->At(0) == row)
        return;
    selected_->Reset({row});
}

// Adds a row without moving the anchor, and does nothing for a row already selected.
void ManageTorrentsViewModel::addToSelection(QObject* item) {
    auto* row = qobject_cast<TorrentItem*>(item);
    if (row != nullptr && torrents_->Contains(row) && !selected_->Contains(row))
        selected_->Append(row);
}

void ManageTorrentsViewModel::clearSelection() {
    // An empty selection is left alone, so listeners are not notified for nothing.
    if (!selected_->IsEmpty())
        selected_->Clear();
}

void ManageTorrentsViewModel::selectAll() {
    // Starts from the current selection, so rows already selected keep their place at the front.
    // With B selected among A, B and C, the result is B, A, C.
    QList<QObject*> all = selected_->Items();
    for (QObject* row : torrents_->Items())
        if (!all.contains(row))
            all.push_back(row);
    selected_->Reset(all);
}

// True as soon as one direction is possible, so the first row and the last row can still offer the
// other one.
bool ManageTorrentsViewModel::IsQueuePriorityCommandVisible() const {
    return queueDown_->CanExecute(QVariant()) || queueUp_->CanExecute(QVariant());
}

// The command getters below hand out the objects made in the constructor; none of them creates
// anything on a read.
QObject* ManageTorrentsViewModel::StartCommand() const {
    return start_;
}
QObject* ManageTorrentsViewModel::StopCommand() const {
    return stop_;
}
QObject* ManageTorrentsViewModel::PauseCommand() const {
    return pause_;
}
QObject* ManageTorrentsViewModel::AddCommand() const {
    return add_;
}
QObject* ManageTorrentsViewModel::AddMagnetCommand() const {
    return addMagnet_;
}
QObject* ManageTorrentsViewModel::DeleteCommand() const {
    return delete_;
}
QObject* ManageTorrentsViewModel::OpenCommand() const {
    return open_;
}
QObject* ManageTorrentsViewModel::OpenFolderCommand() const {
    return openFolder_;
}
QObject* ManageTorrentsViewModel::ExitCommand() const {
    return exit_;
}
QObject* ManageTorrentsViewModel::SearchCommand() const {
    return search_;
}
QObject* ManageTorrentsViewModel::NavigateToDetailsCommand() const {
    return details_;
}
QObject* ManageTorrentsViewModel::ShowErrorDetailsCommand() const {
    return errorDetails_;
}
QObject* ManageTorrentsViewModel::QueuePriorityUpCommand() const {
    return queueUp_;
}
QObject* ManageTorrentsViewModel::QueuePriorityDownCommand() const {
    return queueDown_;
}
QObject* ManageTorrentsViewModel::SortByCommand() const {
    return sortBy_Command_;
}
QObject* ManageTorrentsViewModel::NavigateToSettingsPageCommand() const {
    return settings_;
}
QObject* ManageTorrentsViewModel::MagnetLinkViewModelObject() const {
    return magnet_;
}
QObject* ManageTorrentsViewModel::RateAppViewModelObject() const {
    return rateApp_;
}
QObject* ManageTorrentsViewModel::CustomFilePickerViewModelObject() const {
    return filePicker_;
}

// Gives null when the parameter is empty or holds something other than a row, so callers must
// check the result.
TorrentItem* ManageTorrentsViewModel::RowOf(const QVariant& parameter) const {
    return qobject_cast<TorrentItem*>(parameter.value<QObject*>());
}

// The connection ends when the context object is destroyed, so the callback may use that object
// without further checks.
void ManageTorrentsViewModel::OnSelectionChanged(QObject* context, std::function<void()> onChanged) {
    connect(this, &ManageTorrentsViewModel::SelectionChanged, context, std::move(onChanged));
}

void ManageTorrentsViewModel::AskForMagnetLink(
    std::function<void(std::optional<Kelvane::Common::MagnetLink>)> onResult) {
    // The popup needs the host for the clipboard. Without a host nothing opens and onResult is
    // never called.
    if (host_)
        magnet_->ShowAsync(*host_, std::move(onResult));
}

// An exception from PickFileAsync for a folder that cannot be opened passes through to the caller,
// after onPicked has received its empty text.
void ManageTorrentsViewModel::PickFile(const QString& folder, std::function<void(QString)> onPicked) {
    filePicker_->PickFileAsync(folder, std::move(onPicked));
}

ManageTorrentsViewModel::Command* ManageTorrentsViewModel::GetCommand(const QString& name) const {
    // The name is read as a Qt property, so it must match the property's spelling exactly. An
    // unknown name, or a property that holds no command, gives null.
    const QVariant value = property(name.toLatin1().constData());
    return qobject_cast<Command*>(value.value<QObject*>());
}

} // namespace Kelvane::GUI::DataModel
