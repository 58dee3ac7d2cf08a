// The torrent details page's view model: the torrent's file rows (built once,
// from one engine-loop copy of its files, in natural order of their paths),
// the piece bar, the selection and its summary, and the trackers command.
// It never owns the TorrentManager. Engine events arrive on worker threads
// and only post to the GUI thread; every figure shown comes from a copy taken
// on the engine loop. The bar is redrawn at most once per BarRefreshInterval,
// and once more after the interval when pieces were hashed during it (so the
// last pieces of a burst are shown); the file percentages every fifth
// statistics tick. Made when the page is shown, disposed when it goes.
#pragma once

#include "gui/common/BindableBase.hpp"
#include "gui/common/ObjectListModel.hpp"
#include "gui/controls/BitFieldBar.hpp"
#include "gui/viewmodels/TorrentDetailItem.hpp"

#include <QPointer>
#include <QVariant>
#include <atomic>
#include <chrono>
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
namespace Kelvane::GUI::Data {
class TorrentItem;
}

namespace Kelvane::GUI::ViewModels {

class TorrentDetailsViewModel : public GUI::Common::BindableBase {
    Q_OBJECT
    Q_PROPERTY(QString Title READ Title NOTIFY TitleChanged)
    Q_PROPERTY(QObject* TorrentItem READ TorrentItemObject NOTIFY TorrentItemChanged)
    Q_PROPERTY(bool IsInProgressState READ IsInProgressState NOTIFY IsInProgressStateChanged)
    Q_PROPERTY(QObject* Items READ ItemsObject NOTIFY ItemsChanged)
    Q_PROPERTY(QVariant BitField READ BitFieldValue NOTIFY BitFieldChanged)
    Q_PROPERTY(QObject* SelectedItems READ SelectedItemsObject NOTIFY SelectedItemsChanged)
    Q_PROPERTY(QString FileName READ FileName NOTIFY FileNameChanged)
    Q_PROPERTY(QObject* TrackersCommand READ TrackersCommand CONSTANT)
public:
    using Rows = GUI::Common::ObservableCollection<TorrentDetailItem>;
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds BarRefreshInterval{5000};
    // Every this many statistics ticks the rows' percentages are refreshed.
    static constexpr int PercentRefreshTicks = 5;

    // The torrent is the manager of the list row the page was opened with;
    // the view model keeps a row of its own for it (the list's rows go with
    // the list page). host is the page's; now is the clock (tests).
    TorrentDetailsViewModel(std::shared_ptr<GUI::TorrentController> controller,
                            std::shared_ptr<Client::TorrentManager> manager, GUI::Common::PageHost* host,
                            QObject* parent = nullptr, std::function<Clock::time_point()> now = {});
    ~TorrentDetailsViewModel() override;

    // Removes every subscription; raises "TorrentItem".
    Q_INVOKABLE void Dispose();

    // The rows of files in natural order of their paths (equal keys keep the
    // file order), parented to parent. Two files of one path: ArgumentException.
    static std::vector<TorrentDetailItem*> BuildItems(const std::vector<TorrentFileSnapshot>& files,
                                                      const std::weak_ptr<Client::TorrentManager>& manager,
                                                      GUI::Data::TorrentItem* item, QObject* parent);
    // The selection's summary: the one path, the common start of several
    // followed by "*", or "-" for none.
    void UpdateFileName();

    // GUI thread: what the engine events lead to (public for tests).
    void OnPieceHashed();
    void OnStatsUpdated();
    // Publishes rows built from files (what the load posts).
    void PublishItems(const std::vector<TorrentFileSnapshot>& files);

    QString Title() const;
    GUI::Data::TorrentItem* TorrentItem() const { return item_; }
    QObject* TorrentItemObject() const;
    bool IsInProgressState() const { return isInProgressState_; }
    Rows* Items() const { return items_; }
    QObject* ItemsObject() const { return items_; }
    const GUI::Controls::BitFieldBar::BitfieldPtr& BitField() const { return bitField_; }
    QVariant BitFieldValue() const { return QVariant::fromValue(bitField_); }
    Rows* SelectedItems() const { return selected_; }
    QObject* SelectedItemsObject() const { return selected_; }
    const QString& FileName() const { return fileName_; }
    QObject* TrackersCommand() const;

signals:
    void TitleChanged();
    void TorrentItemChanged();
    void IsInProgressStateChanged();
    void ItemsChanged();
    void BitFieldChanged();
    void SelectedItemsChanged();
    void FileNameChanged();
    // After every change of SelectedItems.
    void SelectionChanged();

private:
    void LoadItems();
    // Queues a copy of the bar (and of the files) on the engine loop and
    // publishes it on the GUI thread.
    void TakeFromEngine(bool files);
    void RefreshBar();
    void RefreshPercents();

    std::shared_ptr<GUI::TorrentController> controller_;
    std::weak_ptr<Client::TorrentManager> manager_;
    QPointer<GUI::Common::PageHost> host_;
    std::function<Clock::time_point()> now_;
    GUI::Data::TorrentItem* item_;
    bool isInProgressState_ = false;
    Rows* items_ = nullptr;
    Rows* selected_;
    GUI::Controls::BitFieldBar::BitfieldPtr bitField_;
    QString fileName_;
    Commands::Common::BaseCommand* trackers_;
    // The bar: not redrawn before barQuietUntil_; pieces hashed meanwhile.
    Clock::time_point barQuietUntil_{};
    bool barStale_ = false;
    int statsCounter_ = 0;
    // Coalescing of the posts from the engine's threads.
    std::shared_ptr<std::atomic<bool>> hashPosted_;
    std::shared_ptr<std::atomic<bool>> statsPosted_;
    std::vector<std::function<void()>> unsubscribers_;
    bool disposed_ = false;
};

} // namespace Kelvane::GUI::ViewModels
