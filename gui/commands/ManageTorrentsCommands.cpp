// The shell first: inside Kelvane::GUI its headers name Kelvane::Common as "Common".
#include "app/SerializableEngineSettings.hpp"
#include "app/TorrentController.hpp"

#include "engine/client/TorrentManager.hpp"
#include "engine/client/disk/TorrentError.hpp"
#include "engine/common/Torrent.hpp"
#include "engine/common/TorrentFile.hpp"
#include "gui/commands/ManageTorrentsCommands.hpp"
#include "gui/common/BindableBase.hpp"
#include "gui/common/Dispatcher.hpp"
#include "gui/common/PageHost.hpp"
#include "gui/common/Resources.hpp"
// Only inline members of the rows are read (the header is of the library above).
#include "gui/viewmodels/TorrentItem.hpp"
#include "platform/ExceptionExtensions.hpp"
#include "platform/LogFailure.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <QFileInfo>
#include <QPointer>
#include <algorithm>

namespace Kelvane::GUI::DataModel {

using Data::TorrentItem;
using GUI::Common::Dispatcher;
using GUI::Common::DispatcherPriority;
using GUI::Common::Resources;
using Kelvane::Common::TorrentState;
using Manager = std::shared_ptr<Client::TorrentManager>;

namespace {

using ViewModel = IManageTorrentsViewModel;

// The view model while it lives: posted work and answers may come after it.
class Guarded {
public:
    // The interface pointer cannot tell when its object dies, so the QObject behind it is tracked
    // by a QPointer, which turns null on destruction. Get relies on that and hands out the raw
    // pointer only while the object exists. Copies can be captured by value in callbacks.
    explicit Guarded(ViewModel* viewModel) : object_(viewModel->Bindable()), viewModel_(viewModel) {}
    ViewModel* Get() const { return object_ ? viewModel_ : nullptr; }
    QObject* Object() const { return object_.data(); }

private:
    QPointer<QObject> object_;
    ViewModel* viewModel_;
};

// Runs work on the GUI thread once the task has completed, while the view
// model lives.
template <typename T, typename F> void WhenDone(ViewModel* viewModel, const Platform::Task<T>& task, F work) {
    // The life of the view model is checked when the posted work runs, not when the task
    // completes, because it may be destroyed while the work waits in the queue. The finished task
    // is captured by value, so work can still read its result or exception then.
    Guarded guard(viewModel);
    task.OnCompleted([guard, work](const Platform::Task<T>& done) {
        Dispatcher::Post(guard.Object(), DispatcherPriority::Normal, [guard, work, done] {
            if (auto* vm = guard.Get())
                work(vm, done);
        });
    });
}

// Without a host there is nowhere to show a message, and the failure is dropped silently.
void ShowFailure(ViewModel* vm, const std::exception_ptr& failure) {
    if (auto* host = vm->Host())
        host->ShowMessage(QString(), PageCommand::FailureText(failure), {Resources::GetString("strClose")},
                          {});
}

// The shared open-file helper: the desktop's handler opens it, or the user
// learns why not.
void OpenFileWithLauncher(ViewModel* vm, const QString& path) {
    auto* host = vm->Host();
    if (host == nullptr)
        return;
    // These two flags record how far the attempt got: known means the path is an existing regular
    // file, opened that the host accepted it. They are declared outside the try so that an
    // exception from LaunchFile leaves known true and the message can still name the path.
    bool opened = false;
    bool known = false;
    try {
        known = QFileInfo(path).isFile();
        opened = known && host->LaunchFile(path);
    } catch (...) {
        Framework::Log::VidavOvudaDirovo::Log.Critical("Failed to open file");
        Platform::LogCurrentFailure("");
    }
    if (opened)
        return;
    QString message = Resources::GetString("cantOpenFile_ErrorMessageLine1") + "\n" +
                      Resources::GetString("cantOpenFile_ErrorMessageLine2");
    // The path is shown only for a file that exists. For a missing file or a directory the two
    // general lines stand alone.
    if (known)
        message += "\n\n" + Resources::Format("filePath_ErrorMessageFormat", {path});
    host->Post(DispatcherPriority::Normal, vm->Bindable(), [vm, message] {
        if (auto* h = vm->Host()) {
            const QString text = message.isEmpty() ? Resources::GetString("strNoData") : message;
            // The dialog can outlive this call, so its answer holds a guard and its own copy of
            // the text. Index 0 is the copy button; closing does nothing.
            h->ShowMessage(Resources::GetString("strErrorDetails"), text,
                           {Resources::GetString("strCopyToClipboard"), Resources::GetString("strClose")},
                           [guard = Guarded(vm), text](int index) {
                               if (auto* live = guard.Get(); live && index == 0 && live->Host())
                                   live->Host()->SetClipboardText(text);
                           });
        }
    });
}

// Paused satisfies both this test and IsStoppable, so a paused torrent can be started or stopped,
// but not paused again.
bool IsStartable(TorrentState s) {
    return s == TorrentState::Stopped || s == TorrentState::Paused;
}
// Stated as an exclusion, so states such as Error also count as stoppable. Stopping is left out
// because a stop is already under way.
bool IsStoppable(TorrentState s) {
    return s != TorrentState::Stopped && s != TorrentState::Stopping;
}
bool IsPausable(TorrentState s) {
    return s == TorrentState::Downloading || s == TorrentState::Seeding;
}

} // namespace

// ---- Base ----

BaseManageTorrentsCommand::BaseManageTorrentsCommand(ViewModel* viewModel)
    : BaseCommand(viewModel->Bindable()), viewModel_(viewModel) {
    // What the row commands act on depends on the selection, so each selection change makes the
    // buttons ask CanExecute again. The command itself is passed along as the owner of the
    // callback.
    viewModel_->OnSelectionChanged(this, [this] { RaiseCanExecuteChanged(); });
}

// A row given as parameter wins even when it is not part of the selection, so a row's own button
// does not touch the other selected rows. The result may be empty.
QList<TorrentItem*> BaseManageTorrentsCommand::GetTargetTorrents(const QVariant& parameter) const {
    if (auto* row = RowOf(parameter))
        return {row};
    return viewModel_->SelectedRows();
}

bool BaseManageTorrentsCommand::CanActOn(const TorrentItem&) const {
    return true;
}

// One suitable target is enough, and no targets at all gives false. With a stopped and a
// downloading torrent selected, both Start and Pause are enabled, and GetTargetManagers later
// picks out the one that fits each command.
bool BaseManageTorrentsCommand::CanExecute(const QVariant& parameter) {
    const auto targets = GetTargetTorrents(parameter);
    return std::any_of(targets.begin(), targets.end(),
                       [this](TorrentItem* row) { return row->TorrentManager() && CanActOn(*row); });
}

// Applies the same test as CanExecute, but keeps the rows that pass. Rows without a manager are
// skipped, so the result holds no null pointers. It is evaluated anew at execution, when states
// may differ from those that enabled the button.
std::vector<Manager> BaseManageTorrentsCommand::GetTargetManagers(const QVariant& parameter) const {
    std::vector<Manager> managers;
    for (TorrentItem* row : GetTargetTorrents(parameter))
        if (auto manager = row->TorrentManager(); manager && CanActOn(*row))
            managers.push_back(std::move(manager));
    return managers;
}

// The state the row showed last, or the manager's own when it is newer.
static TorrentState StateOf(const TorrentItem& row) {
    // The row's stored state is used only when it has no manager. CanExecute and GetTargetManagers
    // check for a manager before calling CanActOn, so the commands normally decide on the live
    // state.
    auto manager = row.TorrentManager();
    return manager ? manager->State() : row.TorrentManagerState();
}

bool StartCommand::CanActOn(const TorrentItem& row) const {
    return IsStartable(StateOf(row));
}
// The managers are collected again here instead of trusting an earlier CanExecute. If none is
// startable any more, the controller is not called. Stop and Pause follow the same pattern with
// their own state tests.
void StartCommand::Execute(const QVariant& parameter) {
    auto managers = GetTargetManagers(parameter);
    if (!managers.empty())
        viewModel_->Controller()->Start(std::move(managers));
}

bool StopCommand::CanActOn(const TorrentItem& row) const {
    return IsStoppable(StateOf(row));
}
void StopCommand::Execute(const QVariant& parameter) {
    auto managers = GetTargetManagers(parameter);
    if (!managers.empty())
        viewModel_->Controller()->Stop(std::move(managers));
}

bool PauseCommand::CanActOn(const TorrentItem& row) const {
    return IsPausable(StateOf(row));
}
void PauseCommand::Execute(const QVariant& parameter) {
    auto managers = GetTargetManagers(parameter);
    if (!managers.empty())
        viewModel_->Controller()->Pause(std::move(managers));
}

// ---- Delete ----

void DeleteCommand::Execute(const QVariant& parameter) {
    auto* host = viewModel_->Host();
    if (host == nullptr)
        return;
    // The targets are taken when the answer comes, as the user sees them then.
    QPointer<DeleteCommand> self(this);
    // The row may be destroyed while the question is open, hence the QPointer. hadRow remembers
    // that a row was given, because a null pointer alone could mean either "row gone" or "no row,
    // use the selection".
    QPointer<QObject> row(parameter.value<QObject*>());
    const bool hadRow = RowOf(parameter) != nullptr;
    host->ShowMessage(
        QString(), Resources::GetString("DeleteTorrent_AreYouSure"),
        {Resources::GetString("DeleteTorrent_TorrentOnly"),
         Resources::GetString("DeleteTorrent_TorrentAndData"),
         Resources::GetString("DeleteTorrent_DoNotDelete")},
        [self, row, hadRow](int index) {
            // If the row has vanished, the answer is discarded. Falling through would pass an
            // empty parameter, and the current selection would be deleted instead of the torrent
            // that was asked about. Indexes other than 0 and 1, such as the third button, change
            // nothing.
            if (!self || (index != 0 && index != 1) || (hadRow && row.isNull()))
                return;
            const QVariant target = hadRow ? QVariant::fromValue<QObject*>(row.data()) : QVariant();
            // DeleteCommand does not override CanActOn, so a torrent in whatever state is accepted
            // as long as its row has a manager.
            auto managers = self->GetTargetManagers(target);
            if (managers.empty())
                return;
            self->viewModel_->Controller()->Remove(
                std::move(managers), index == 0 ? GUI::TorrentController::DeleteMode::Torrent
                                                : GUI::TorrentController::DeleteMode::TorrentAndData);
        });
}

// ---- Open, folder, details ----

namespace {
// Gives null for an empty selection and for several selected rows, so commands built on it are
// disabled in both cases. A parameter row is accepted regardless of how many rows are selected.
TorrentItem* SingleTarget(const QVariant& parameter, ViewModel* vm) {
    if (auto* row = vm->RowOf(parameter))
        return row;
    const auto selected = vm->SelectedRows();
    return selected.size() == 1 ? selected.front() : nullptr;
}
} // namespace

bool OpenCommand::CanExecute(const QVariant& parameter) {
    auto* row = SingleTarget(parameter, viewModel_);
    return row != nullptr && row->TorrentManager() && row->IsComplete() && row->HasTorrent();
}

// For "/data/Show/s1/a.mkv" with the path "s1/a.mkv" the first step leaves "/data/Show/" and the
// loop makes it "/data/Show". If the full path does not end with the given path, it is returned
// whole apart from trailing slashes, so the result need not be a folder.
QString OpenCommand::TorrentFolder(const QString& fullPath, const QString& path) {
    QString folder = fullPath;
    if (!path.isEmpty() && fullPath.endsWith(path, Qt::CaseInsensitive))
        folder = fullPath.left(fullPath.size() - path.size());
    // The size test keeps the root "/" from being reduced to an empty string.
    while (folder.size() > 1 && folder.endsWith(u'/'))
        folder.chop(1);
    return folder;
}

void OpenCommand::Execute(const QVariant& parameter) {
    // Besides refusing a torrent that is no longer suitable, this check guarantees that
    // SingleTarget is not null in the next statement, where it is dereferenced.
    if (!CanExecute(parameter))
        return;
    Manager manager = SingleTarget(parameter, viewModel_)->TorrentManager();
    if (manager->State() == TorrentState::Stopped) {
        OpenStopped(manager);
        return;
    }
    // The files are opened once the torrent has stopped (its data flushed);
    // the controller's stop runs on the worker pool.
    QPointer<OpenCommand> self(this);
    // The shared manager keeps the torrent's object alive until the stop completes, while self
    // notices if the command is destroyed meanwhile.
    WhenDone(viewModel_, viewModel_->Controller()->Stop({manager}),
             [manager, self](ViewModel*, const Platform::Task<void>&) {
                 // The outcome of the stop is judged by the manager's state, not by the task. If
                 // the stop failed or the torrent was started again in the meantime, nothing is
                 // opened.
                 if (manager->State() != TorrentState::Stopped)
                     return;
                 if (self)
                     self->OpenStopped(manager);
             });
}

// Expects a stopped torrent; both callers check this first. A torrent without metadata or without
// files is ignored.
void OpenCommand::OpenStopped(const Manager& manager) {
    const auto& torrent = manager->Torrent();
    if (!torrent || torrent->Files().empty())
        return;
    const auto& files = torrent->Files();
    if (files.size() == 1) {
        OpenFileWithLauncher(viewModel_, QString::fromStdString(files.front()->FullPath()));
        return;
    }
    // With several files the user must choose one, so the picker starts in the folder worked out
    // from the first file. The guard is needed because the choice may arrive after the view model
    // is gone, and an empty choice opens nothing.
    const QString folder = TorrentFolder(QString::fromStdString(files.front()->FullPath()),
                                         QString::fromStdString(files.front()->Path()));
    Guarded vm(viewModel_);
    try {
        viewModel_->PickFile(folder, [vm](const QString& picked) {
            if (vm.Get() && !picked.isEmpty())
                OpenFileWithLauncher(vm.Get(), picked);
        });
    } catch (...) {
        // A failure to list the folder is logged and goes no further, so it does not escape from a
        // button press into the GUI.
        Platform::LogCurrentFailure("Open: the torrent's folder cannot be listed: ");
    }
}

bool NavigateToDetailsCommand::CanExecute(const QVariant& parameter) {
    auto* row = SingleTarget(parameter, viewModel_);
    return row != nullptr && row->TorrentManager() && row->HasTorrent();
}

void NavigateToDetailsCommand::Execute(const QVariant& parameter) {
    const auto targets = GetTargetTorrents(parameter);
    if (targets.isEmpty() || viewModel_->Host() == nullptr)
        return;
    // The page receives the row itself, passed as a plain QObject pointer, and not its manager.
    viewModel_->Host()->Navigate("TorrentDetailsPage", QVariant::fromValue<QObject*>(targets.front()));
}

// Unlike Open, this does not require the torrent to be complete, since a folder can be shown while
// files are still downloading.
bool OpenFolderCommand::CanExecute(const QVariant& parameter) {
    auto* row = SingleTarget(parameter, viewModel_);
    return row != nullptr && row->TorrentManager() && row->HasTorrent();
}

void OpenFolderCommand::Execute(const QVariant& parameter) {
    auto* host = viewModel_->Host();
    if (host == nullptr)
        return;
    QString folder;
    if (auto* row = SingleTarget(parameter, viewModel_)) {
        if (auto manager = row->TorrentManager();
            manager && manager->Torrent() && !manager->Torrent()->Files().empty()) {
            const auto& file = manager->Torrent()->Files().front();
            folder = OpenCommand::TorrentFolder(QString::fromStdString(file->FullPath()),
                                                QString::fromStdString(file->Path()));
        }
    }
    // The fallback to the save path covers several cases at once: no single target, no metadata,
    // no files, a folder not yet created on disk, and a TorrentFolder result that is not a
    // directory. A single file "/data/a.iso" with the path "a.iso" gives "/data".
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QString::fromStdString(viewModel_->Controller()->Settings()->SavePath());
    host->LaunchFolder(folder);
}

// ---- Queue ----

QueuePriorityCommand::QueuePriorityCommand(ViewModel* viewModel, bool up)
    : BaseManageTorrentsCommand(viewModel), up_(up) {}

// Null means that there is nothing to move. A returned manager was stopped and had a queue number
// when tested, which is what lets the callers dereference QueueOrder.
Manager QueuePriorityCommand::Target(const QVariant& parameter) const {
    const auto targets = GetTargetTorrents(parameter);
    if (targets.isEmpty())
        return nullptr;
    if (RowOf(parameter) == nullptr && viewModel_->SelectedRows().size() != 1)
        return nullptr;
    auto manager = targets.front()->TorrentManager();
    if (!manager || manager->State() != TorrentState::Stopped || !manager->QueueOrder())
        return nullptr;
    return manager;
}

namespace {
// Builds the waiting queue from all the controller's torrents, ordered by number, so list
// neighbours are queue neighbours. The filter must match the one in Target, or the moved torrent
// would not be found in the list. Equal numbers keep the controller's order.
std::vector<Manager> QueueList(const GUI::TorrentController& controller) {
    std::vector<Manager> list;
    for (auto& manager : controller.Torrents())
        if (manager->State() == TorrentState::Stopped && manager->QueueOrder())
            list.push_back(manager);
    std::stable_sort(list.begin(), list.end(),
                     [](const Manager& a, const Manager& b) { return *a->QueueOrder() < *b->QueueOrder(); });
    return list;
}
} // namespace

bool QueuePriorityCommand::CanExecute(const QVariant& parameter) {
    auto manager = Target(parameter);
    if (!manager)
        return false;
    const int number = *manager->QueueOrder();
    if (up_)
        return number > 1;
    const auto list = QueueList(*viewModel_->Controller());
    // The number one past the end of the queue. With torrents numbered 1, 2 and 3 it is 4, so
    // moving down is allowed for 2 (2 < 3) but not for 3 (3 < 3).
    const int next = viewModel_->Controller()->Torrents().empty() ? 0
                     : list.empty()                               ? 1
                                                                  : *list.back()->QueueOrder() + 1;
    return number < next - 1;
}

void QueuePriorityCommand::Execute(const QVariant& parameter) {
    // Up from the first place (or down from the last) would leave the queue's numbers.
    if (!CanExecute(parameter))
        return;
    auto manager = Target(parameter);
    if (!manager)
        return;
    const int number = *manager->QueueOrder();
    // The list is sorted before any number changes, so index - 1 and index + 1 still point at the
    // old neighbours below. In a queue 1, 2, 3, moving the third up gives it 2, and the torrent at
    // index 1 takes over 3.
    const auto list = QueueList(*viewModel_->Controller());
    const auto it = std::find(list.begin(), list.end(), manager);
    if (it != list.end()) {
        const auto index = it - list.begin();
        if (up_) {
            manager->SetQueueOrder(number - 1);
            if (index > 0)
                list[index - 1]->SetQueueOrder(number);
        } else {
            manager->SetQueueOrder(number + 1);
            if (index + 1 < static_cast<std::ptrdiff_t>(list.size()))
                list[index + 1]->SetQueueOrder(number);
        }
    }
    // A move changes what both directions allow: a torrent that reaches the first place can no
    // longer go up but may now go down. The partner command is therefore told as well, if one was
    // set.
    RaiseCanExecuteChanged();
    if (other_ != nullptr)
        other_->RaiseCanExecuteChanged();
    viewModel_->RefreshAll();
}

// ---- Page commands ----

PageCommand::PageCommand(ViewModel* viewModel, Kind kind)
    : BaseCommand(viewModel->Bindable()), viewModel_(viewModel), kind_(kind) {}

bool PageCommand::CanExecute(const QVariant&) {
    // The search and settings pages are not part of the app yet.
    return kind_ != Kind::Search && kind_ != Kind::NavigateToSettingsPage;
}

// The exception's message doubles as a resource key. An empty lookup result is taken as "not a
// key" and the message is shown unchanged. A null failure gives the general "no data" text.
QString PageCommand::FailureText(const std::exception_ptr& failure) {
    if (!failure)
        return Resources::GetString("strNoData");
    const QString message = QString::fromStdString(Platform::ExceptionExtensions::GetMessageText(failure));
    const QString text = Resources::GetString(message);
    return text.isEmpty() ? message : text;
}

void PageCommand::OpenLoadedTorrent(ViewModel* viewModel, const Manager& manager) {
    if (!manager)
        return;
    // No file selection page yet: the torrent is added with every file.
    WhenDone(viewModel, viewModel->Controller()->OpenLoadedTorrentAsync(manager),
             [](ViewModel* vm, const Platform::Task<void>& task) {
                 // Success needs no action here; only a failure is reported to the user.
                 if (task.IsFaulted())
                     ShowFailure(vm, task.Exception());
             });
}

void PageCommand::Execute(const QVariant& parameter) {
    auto* host = viewModel_->Host();
    switch (kind_) {
    case Kind::Add: {
        if (host == nullptr)
            return;
        Guarded vm(viewModel_);
        host->PickFile(".torrent", [vm](const QString& path) {
            if (!vm.Get() || path.isEmpty())
                return;
            // Adding a file takes two asynchronous steps: the controller first loads the file into
            // a manager, then OpenLoadedTorrent registers it. The fault check must precede Get, as
            // a faulted task has no manager to give.
            WhenDone(vm.Get(), vm.Get()->Controller()->AddTorrentFileAsync(path.toStdString()),
                     [](ViewModel* v, const Platform::Task<Manager>& task) {
                         if (task.IsFaulted())
                             ShowFailure(v, task.Exception());
                         else
                             OpenLoadedTorrent(v, task.Get());
                     });
        });
        return;
    }
    case Kind::AddMagnet: {
        if (host == nullptr)
            return;
        Guarded vm(viewModel_);
        // An empty optional means that the popup was cancelled. A magnet link needs no second step
        // after AddMagnetLinkAsync, so only its failure is handled.
        viewModel_->AskForMagnetLink([vm](std::optional<Kelvane::Common::MagnetLink> link) {
            if (!vm.Get() || !link)
                return;
            WhenDone(vm.Get(), vm.Get()->Controller()->AddMagnetLinkAsync(*link),
                     [](ViewModel* v, const Platform::Task<Manager>& task) {
                         if (task.IsFaulted())
                             ShowFailure(v, task.Exception());
                     });
        });
        return;
    }
    case Kind::Search:
        if (host)
            host->Navigate("TorrentsSearchPage", QVariant());
        return;
    case Kind::NavigateToSettingsPage:
        if (host)
            host->Navigate("SettingsPage", QVariant());
        return;
    case Kind::Exit: {
        // Saving is started before the question is asked, so it happens whatever the answer is,
        // and even when there is no host to ask with.
        viewModel_->Controller()->SaveAllAsync();
        if (host == nullptr)
            return;
        Guarded vm(viewModel_);
        host->ShowMessage(QString(), Resources::GetString("strExitAppConfirmation"),
                          {Resources::GetString("strYes"), Resources::GetString("strNo")}, [vm](int index) {
                              // Quit returns a callable that may be empty, so it is tested before
                              // being called.
                              if (vm.Get() && index == 0 && vm.Get()->Quit())
                                  vm.Get()->Quit()();
                          });
        return;
    }
    case Kind::ShowErrorDetails: {
        Manager manager;
        // Only the parameter's row counts here; the selection is not used as a substitute.
        if (auto* row = viewModel_->RowOf(parameter))
            manager = row->TorrentManager();
        if (!manager || host == nullptr)
            return;
        QString text;
        // The exception is read only in the Error state and only if both the error and its
        // exception exist. In other cases the text stays empty and is replaced by the "no data"
        // text below.
        if (manager->State() == TorrentState::Error && manager->Error() && manager->Error()->Exception())
            text = QString::fromStdString(
                Platform::ExceptionExtensions::GetMessageText(manager->Error()->Exception()));
        if (text.isEmpty())
            text = Resources::GetString("strNoData");
        host->ShowMessage(Resources::GetString("strErrorDetails"), text,
                          {Resources::GetString("strCopyToClipboard"), Resources::GetString("strClose")},
                          [vm = Guarded(viewModel_), text](int index) {
                              if (vm.Get() && index == 0 && vm.Get()->Host())
                                  vm.Get()->Host()->SetClipboardText(text);
                          });
        return;
    }
    case Kind::SortBy: {
        // A parameter that is not a map gives an empty one, and a missing entry then reads as an
        // empty column name or direction 0.
        const QVariantMap criteria = parameter.toMap();
        viewModel_->SortTorrents(criteria.value("columnName").toString(),
                                 criteria.value("sortDirection").toInt());
        return;
    }
    }
}

} // namespace Kelvane::GUI::DataModel
