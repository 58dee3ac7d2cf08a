// The torrent list page's view model: one TorrentItem per registered torrent
// in the order the user last sorted them, the selection in the order the user
// made it (each row's IsSelected kept equal to it), the page's commands, the
// header totals and the popups' view models. Engine events arrive on worker
// threads and only post to the GUI thread; each statistics tick takes every
// row's snapshot in one task on the engine loop and refreshes the rows in one
// low-priority pass. Made when the page is shown, disposed when it goes.
#pragma once

#include "gui/commands/IManageTorrentsViewModel.hpp"
#include "gui/common/BindableBase.hpp"
#include "gui/common/ObjectListModel.hpp"
#include "gui/common/PageHost.hpp"
#include "gui/viewmodels/TorrentItem.hpp"

#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

namespace Kelvane::GUI {
class TorrentController;
}
namespace Kelvane::GUI::Common {
class PageHost;
}
namespace Kelvane::GUI::Commands::Common {
class BaseCommand;
}
namespace Kelvane::GUI::ViewModels {
class MagnetLinkViewModel;
class RateAppViewModel;
class CustomFilePickerViewModel;
} // namespace Kelvane::GUI::ViewModels

namespace Kelvane::GUI::DataModel {

class ManageTorrentsViewModel : public GUI::Common::BindableBase, public IManageTorrentsViewModel {
    Q_OBJECT
    Q_PROPERTY(QString SortBy READ SortBy WRITE SetSortBy NOTIFY SortByChanged)
    Q_PROPERTY(double PageWidth READ PageWidth NOTIFY PageWidthChanged)
    Q_PROPERTY(QObject* Torrents READ TorrentsObject NOTIFY TorrentsChanged)
    Q_PROPERTY(QObject* SelectedTorrents READ SelectedTorrentsObject NOTIFY SelectedTorrentsChanged)
    Q_PROPERTY(qint64 TotalDownloadSpeed READ TotalDownloadSpeed NOTIFY TotalDownloadSpeedChanged)
    Q_PROPERTY(qint64 TotalUploadSpeed READ TotalUploadSpeed NOTIFY TotalUploadSpeedChanged)
    Q_PROPERTY(QString TotalsText READ TotalsText NOTIFY TotalUploadSpeedChanged)
    Q_PROPERTY(bool NoActiveDownloads READ NoActiveDownloads NOTIFY NoActiveDownloadsChanged)
    Q_PROPERTY(bool IsExitAppEnabled READ IsExitAppEnabled CONSTANT)
    Q_PROPERTY(bool IsSearchFeatureEnabled READ IsSearchFeatureEnabled CONSTANT)
    Q_PROPERTY(bool IsWriteBufferOverLimit READ IsWriteBufferOverLimit NOTIFY IsWriteBufferOverLimitChanged)
    Q_PROPERTY(bool IsDebug READ IsDebug CONSTANT)
    Q_PROPERTY(bool IsOpenCommandVisible READ IsOpenCommandVisible NOTIFY IsOpenCommandVisibleChanged)
    Q_PROPERTY(bool IsQueuePriorityCommandVisible READ IsQueuePriorityCommandVisible NOTIFY
                   IsQueuePriorityCommandVisibleChanged)
    Q_PROPERTY(QObject* StartCommand READ StartCommand CONSTANT)
    Q_PROPERTY(QObject* StopCommand READ StopCommand CONSTANT)
    Q_PROPERTY(QObject* PauseCommand READ PauseCommand CONSTANT)
    Q_PROPERTY(QObject* AddCommand READ AddCommand CONSTANT)
    Q_PROPERTY(QObject* AddMagnetCommand READ AddMagnetCommand CONSTANT)
    Q_PROPERTY(QObject* DeleteCommand READ DeleteCommand CONSTANT)
    Q_PROPERTY(QObject* OpenCommand READ OpenCommand CONSTANT)
    Q_PROPERTY(QObject* OpenFolderCommand READ OpenFolderCommand CONSTANT)
    Q_PROPERTY(QObject* ExitCommand READ ExitCommand CONSTANT)
    Q_PROPERTY(QObject* SearchCommand READ SearchCommand CONSTANT)
    Q_PROPERTY(QObject* NavigateToDetailsCommand READ NavigateToDetailsCommand CONSTANT)
    Q_PROPERTY(QObject* ShowErrorDetailsCommand READ ShowErrorDetailsCommand CONSTANT)
    Q_PROPERTY(QObject* QueuePriorityUpCommand READ QueuePriorityUpCommand CONSTANT)
    Q_PROPERTY(QObject* QueuePriorityDownCommand READ QueuePriorityDownCommand CONSTANT)
    Q_PROPERTY(QObject* SortByCommand READ SortByCommand CONSTANT)
    Q_PROPERTY(QObject* NavigateToSettingsPageCommand READ NavigateToSettingsPageCommand CONSTANT)
    Q_PROPERTY(QObject* MagnetLinkViewModel READ MagnetLinkViewModelObject CONSTANT)
    Q_PROPERTY(QObject* RateAppViewModel READ RateAppViewModelObject CONSTANT)
    Q_PROPERTY(QObject* CustomFilePickerViewModel READ CustomFilePickerViewModelObject CONSTANT)
public:
    using Rows = GUI::Common::ObservableCollection<Data::TorrentItem>;
    using Command = Commands::Common::BaseCommand;

    // host is the page's (it must outlive the view model, which it parents);
    // quit ends the application (the exit command's "Yes").
    ManageTorrentsViewModel(std::shared_ptr<GUI::TorrentController> controller, GUI::Common::PageHost* host,
                            std::function<void()> quit = {}, QObject* parent = nullptr);
    ~ManageTorrentsViewModel() override;

    // Removes every subscription; the rows stay until the view model goes.
    Q_INVOKABLE void Dispose();

    // Re-sorts the rows: column keys "State", "DownloadTotalSize", "DownloadSP",
    // "UploadSP", "Remaining", "DownloadedSize", "FileName", "Percent",
    // "Seeds", "Peers"; direction 1 ascending, 2 descending; stable; text
    // keys in the locale's order of the shown text. Anything else: no change.
    Q_INVOKABLE void SortTorrents(const QString& column, int direction) override;
    // The size text ("0.50 kB").
    static QString FormatSize(std::int64_t bytes);

    // Selection, as the list view makes it: a plain click selects one row,
    // Ctrl toggles a row, Shift extends from the last selected row.
    Q_INVOKABLE void select(QObject* row, bool control, bool shift);
    // Adds the row unless it is selected (the right-click).
    Q_INVOKABLE void addToSelection(QObject* row);
    Q_INVOKABLE void clearSelection();
    Q_INVOKABLE void selectAll();

    // Refreshes every row from one engine-loop snapshot of all torrents.
    Q_INVOKABLE void RefreshAll() override;
    using Snapshots =
        std::vector<std::pair<std::shared_ptr<Client::TorrentManager>, Data::TorrentItemSnapshot>>;
    // Rows a refresh pass applies before it lets the event loop run.
    static constexpr std::size_t RefreshSliceRows = 100;
    // The rows and totals refreshed from snapshots (by manager), at once.
    void ApplySnapshots(const Snapshots& snapshots, qint64 totalDownload, qint64 totalUpload,
                        bool writeBufferOverLimit);
    // What the statistics handler posts: the totals and the first
    // RefreshSliceRows rows now, each further slice in a low-priority pass of
    // its own, so that input and frames come in between; a newer refresh
    // drops what is left of an older one.
    void ApplySnapshotsInSlices(std::shared_ptr<const Snapshots> snapshots, qint64 totalDownload,
                                qint64 totalUpload, bool writeBufferOverLimit);
    // A row for the manager unless one exists; returns it.
    Data::TorrentItem* AddRow(const std::shared_ptr<Client::TorrentManager>& manager);
    void RemoveRow(const std::shared_ptr<Client::TorrentManager>& manager);

    const QString& SortBy() const { return sortBy_; }
    void SetSortBy(const QString& value) { SetProperty(sortBy_, value, "SortBy"); }
    double PageWidth() const { return pageWidth_; }
    Rows* Torrents() const { return torrents_; }
    QObject* TorrentsObject() const { return torrents_; }
    Rows* SelectedTorrents() const { return selected_; }
    QObject* SelectedTorrentsObject() const { return selected_; }
    qint64 TotalDownloadSpeed() const { return totalDownload_; }
    qint64 TotalUploadSpeed() const { return totalUpload_; }
    // "↓ 1.00 MB/s   ↑ 0.50 kB/s" for the page's header.
    QString TotalsText() const;
    bool NoActiveDownloads() const { return torrents_->IsEmpty(); }
    bool IsExitAppEnabled() const { return true; }
    bool IsSearchFeatureEnabled() const { return false; }
    bool IsWriteBufferOverLimit() const { return writeBufferOverLimit_ && blinkCounter_ != 4; }
    bool IsDebug() const { return false; }
    bool IsOpenCommandVisible() const { return !IsQueuePriorityCommandVisible(); }
    bool IsQueuePriorityCommandVisible() const;

    QObject* StartCommand() const;
    QObject* StopCommand() const;
    QObject* PauseCommand() const;
    QObject* AddCommand() const;
    QObject* AddMagnetCommand() const;
    QObject* DeleteCommand() const;
    QObject* OpenCommand() const;
    QObject* OpenFolderCommand() const;
    QObject* ExitCommand() const;
    QObject* SearchCommand() const;
    QObject* NavigateToDetailsCommand() const;
    QObject* ShowErrorDetailsCommand() const;
    QObject* QueuePriorityUpCommand() const;
    QObject* QueuePriorityDownCommand() const;
    QObject* SortByCommand() const;
    QObject* NavigateToSettingsPageCommand() const;
    // By property name ("StartCommand"), for C++ callers and tests.
    Command* GetCommand(const QString& name) const;

    ViewModels::MagnetLinkViewModel* MagnetLinkViewModel() const { return magnet_; }
    QObject* MagnetLinkViewModelObject() const;
    ViewModels::RateAppViewModel* RateAppViewModel() const { return rateApp_; }
    QObject* RateAppViewModelObject() const;
    ViewModels::CustomFilePickerViewModel* CustomFilePickerViewModel() const { return filePicker_; }
    QObject* CustomFilePickerViewModelObject() const;

    const std::shared_ptr<GUI::TorrentController>& Controller() const override { return controller_; }
    GUI::Common::PageHost* Host() const override { return host_; }
    const std::function<void()>& Quit() const override { return quit_; }

    // What the commands use (IManageTorrentsViewModel).
    GUI::Common::BindableBase* Bindable() override { return this; }
    Data::TorrentItem* RowOf(const QVariant& parameter) const override;
    QList<Data::TorrentItem*> SelectedRows() const override { return selected_->ToList(); }
    void OnSelectionChanged(QObject* context, std::function<void()> onChanged) override;
    void AskForMagnetLink(std::function<void(std::optional<Kelvane::Common::MagnetLink>)> onResult) override;
    void PickFile(const QString& folder, std::function<void(QString)> onPicked) override;

signals:
    void SortByChanged();
    void PageWidthChanged();
    void TorrentsChanged();
    void SelectedTorrentsChanged();
    void TotalDownloadSpeedChanged();
    void TotalUploadSpeedChanged();
    void NoActiveDownloadsChanged();
    void IsWriteBufferOverLimitChanged();
    void IsOpenCommandVisibleChanged();
    void IsQueuePriorityCommandVisibleChanged();
    // The selection changed (in the GUI thread, after the rows' flags).
    void SelectionChanged();

private:
    void OnSelectionCollectionChanged(const QList<QObject*>& removed, const QList<QObject*>& added);
    void RaiseSelectionCommands();
    void OnStatsUpdated();
    void ApplyTotals(qint64 totalDownload, qint64 totalUpload, bool writeBufferOverLimit);
    // Refreshes the rows of snapshots [from, to).
    void ApplyRows(const Snapshots& snapshots, std::size_t from, std::size_t to);
    void ApplyNextSlice(std::shared_ptr<const Snapshots> snapshots, std::size_t from,
                        std::uint64_t generation);

    std::shared_ptr<GUI::TorrentController> controller_;
    QPointer<GUI::Common::PageHost> host_;
    std::function<void()> quit_;
    QString sortBy_;
    double pageWidth_ = 0;
    Rows* torrents_;
    Rows* selected_;
    qint64 totalDownload_ = 0;
    qint64 totalUpload_ = 0;
    bool writeBufferOverLimit_ = false;
    int blinkCounter_ = 0;
    QPointer<Data::TorrentItem> anchor_;
    std::vector<std::function<void()>> unsubscribers_;
    bool disposed_ = false;
    // A statistics refresh is on its way: ticks in between are not queued again.
    std::shared_ptr<std::atomic<bool>> refreshPending_;
    std::uint64_t refreshGeneration_ = 0;

    std::vector<Command*> selectionCommands_;
    Command* start_;
    Command* stop_;
    Command* pause_;
    Command* add_;
    Command* addMagnet_;
    Command* delete_;
    Command* open_;
    Command* openFolder_;
    Command* exit_;
    Command* search_;
    Command* details_;
    Command* errorDetails_;
    Command* queueUp_;
    Command* queueDown_;
    Command* sortBy_Command_;
    Command* settings_;
    ViewModels::MagnetLinkViewModel* magnet_;
    ViewModels::RateAppViewModel* rateApp_;
    ViewModels::CustomFilePickerViewModel* filePicker_;
};

} // namespace Kelvane::GUI::DataModel
