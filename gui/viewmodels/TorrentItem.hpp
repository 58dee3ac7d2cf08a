// One row of the torrent list: a bindable copy of one TorrentManager as
// ready-to-show texts and numbers. The row never owns its manager. Refreshes
// come as snapshots taken on the engine loop (Update queues the taking there
// and posts the result to the GUI thread at low priority), so neither the row
// nor the list ever reads engine objects on the GUI thread or waits for the
// engine loop. Setters announce only real changes.
#pragma once

#include "engine/common/TorrentState.hpp"
#include "gui/common/BindableBase.hpp"
#include "gui/common/Formatting.hpp"
#include "gui/viewmodels/TorrentItemSnapshot.hpp"
#include "platform/Event.hpp"

#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Kelvane::Client {
class TorrentManager;
}
namespace Kelvane::GUI::Common {
class PageHost;
}

namespace Kelvane::GUI::Data {

class TorrentItem : public GUI::Common::BindableBase {
    Q_OBJECT
    Q_PROPERTY(qint64 DownloadedSize READ DownloadedSize NOTIFY DownloadedSizeChanged)
    Q_PROPERTY(qint64 UploadedSize READ UploadedSize NOTIFY UploadedSizeChanged)
    Q_PROPERTY(QString FileName READ FileName NOTIFY FileNameChanged)
    Q_PROPERTY(int Percent READ Percent NOTIFY PercentChanged)
    Q_PROPERTY(QString PercentString READ PercentString NOTIFY PercentStringChanged)
    Q_PROPERTY(QString State READ State NOTIFY StateChanged)
    Q_PROPERTY(int TorrentManagerState READ TorrentManagerStateValue NOTIFY TorrentManagerStateChanged)
    Q_PROPERTY(qint64 DownloadTotalSize READ DownloadTotalSize NOTIFY DownloadTotalSizeChanged)
    Q_PROPERTY(QString DownloadTotalSizeText READ DownloadTotalSizeText NOTIFY DownloadTotalSizeChanged)
    Q_PROPERTY(QString DownloadSpeed READ DownloadSpeed NOTIFY DownloadSpeedChanged)
    Q_PROPERTY(QString RemainingTime READ RemainingTime NOTIFY RemainingTimeChanged)
    Q_PROPERTY(
        QString DownloadSpeedSnappedView READ DownloadSpeedSnappedView NOTIFY DownloadSpeedSnappedViewChanged)
    Q_PROPERTY(QString UploadSpeed READ UploadSpeed NOTIFY UploadSpeedChanged)
    Q_PROPERTY(bool IsExpanded READ IsExpanded WRITE SetIsExpanded NOTIFY IsExpandedChanged)
    Q_PROPERTY(QString Seedlers READ Seedlers NOTIFY SeedlersChanged)
    Q_PROPERTY(QString Peers READ Peers NOTIFY PeersChanged)
    Q_PROPERTY(QString Ratio READ Ratio NOTIFY RatioChanged)
    Q_PROPERTY(bool IsSelected READ IsSelected NOTIFY IsSelectedChanged)
    Q_PROPERTY(bool IsComplete READ IsComplete NOTIFY IsCompleteChanged)
public:
    // Seconds of remaining time from which "?" is shown (31 years of 365 days).
    static constexpr double RemainingTimeLimit = 977616000.0;

    explicit TorrentItem(QObject* parent = nullptr);
    TorrentItem(std::shared_ptr<Client::TorrentManager> manager, QObject* parent = nullptr);
    ~TorrentItem() override;

    std::shared_ptr<Client::TorrentManager> TorrentManager() const { return manager_.lock(); }
    // manager is this row's (by ownership, without locking the weak reference).
    bool IsRowOf(const std::shared_ptr<Client::TorrentManager>& manager) const {
        return manager && !manager_.owner_before(manager) && !manager.owner_before(manager_);
    }

    // Queues a snapshot of the manager on the engine loop and posts Refresh
    // with it to host at low priority; returns at once. Any thread.
    void Update(GUI::Common::PageHost& host);
    void Update();
    // Recomputes the row. GUI thread only.
    void Refresh(const TorrentItemSnapshot& snapshot);

    // Updates on every state change of the manager (replacing an earlier
    // subscription of this row), until UnsubscribeStateChanged.
    void SubscribeStateChanged(GUI::Common::PageHost& host);
    void UnsubscribeStateChanged();

    static int ComputePercent(const TorrentItemSnapshot& snapshot);
    static std::int64_t ComputeDownloadTotalSize(const TorrentItemSnapshot& snapshot);
    // The resource text of a state ("ManageTorrentsQueuedStateFormat" with the number).
    static QString StateText(Kelvane::Common::TorrentState state, std::optional<int> queuedPriority);

    qint64 DownloadedSize() const { return downloadedSize_; }
    qint64 UploadedSize() const { return uploadedSize_; }
    const QString& FileName() const { return fileName_; }
    int Percent() const { return percent_; }
    QString PercentString() const;
    const QString& State() const { return state_; }
    Kelvane::Common::TorrentState TorrentManagerState() const {
        return hasManager_ ? managerState_ : Kelvane::Common::TorrentState::Downloading;
    }
    int TorrentManagerStateValue() const { return static_cast<int>(TorrentManagerState()); }
    qint64 DownloadTotalSize() const { return downloadTotalSize_; }
    // The size text, for the page.
    QString DownloadTotalSizeText() const;
    const QString& DownloadSpeed() const { return downloadSpeed_; }
    const QString& RemainingTime() const { return remainingTime_; }
    QString DownloadSpeedSnappedView() const;
    const QString& UploadSpeed() const { return uploadSpeed_; }
    bool IsExpanded() const { return isExpanded_; }
    void SetIsExpanded(bool value) { SetProperty(isExpanded_, value, "IsExpanded"); }
    const QString& Seedlers() const { return seedlers_; }
    const QString& Peers() const { return peers_; }
    const QString& Ratio() const { return ratio_; }
    // Kept by the list's selection: true while the row is in SelectedTorrents.
    bool IsSelected() const { return isSelected_; }
    void SetIsSelected(bool value) { SetProperty(isSelected_, value, "IsSelected"); }
    // Every piece present (the open command's test).
    bool IsComplete() const { return isComplete_; }
    // The queue number of the last snapshot.
    std::optional<int> QueuedPriority() const { return queuedPriority_; }
    bool HasTorrent() const { return hasTorrent_; }

signals:
    void DownloadedSizeChanged();
    void UploadedSizeChanged();
    void FileNameChanged();
    void PercentChanged();
    void PercentStringChanged();
    void StateChanged();
    void TorrentManagerStateChanged();
    void DownloadTotalSizeChanged();
    void DownloadSpeedChanged();
    void RemainingTimeChanged();
    void DownloadSpeedSnappedViewChanged();
    void UploadSpeedChanged();
    void IsExpandedChanged();
    void SeedlersChanged();
    void PeersChanged();
    void RatioChanged();
    void IsSelectedChanged();
    void IsCompleteChanged();

private:
    using Signal = void (TorrentItem::*)();
    // Raises the property's NOTIFY signal, then PropertyChanged(name) when
    // someone listens by name (known once per refresh: namedListeners_).
    void Announce(Signal signal, const char* name);
    bool SetString(QString& field, const QString& value, Signal signal, const char* name);
    bool SetText(QString& field, const GUI::Common::ShortText& value, Signal signal, const char* name);
    template <typename T> bool SetValue(T& field, T value, Signal signal, const char* name) {
        if (field == value)
            return false;
        field = value;
        Announce(signal, name);
        return true;
    }

    // What the shown texts were made from: a refresh makes a text again only
    // when its inputs moved, so the rows of a long list that change little
    // from tick to tick cost little.
    struct RemainingInputs {
        int Kind = 0; // 0 "?", 1 "-", 2 a duration
        std::int64_t Count = 0;
        std::string_view Unit;
        bool operator==(const RemainingInputs&) const = default;
    };
    struct PeerInputs {
        int Kind = 0; // 0 "?", 1 the counts, 2 nothing known
        int Seeds = 0;
        int Leechers = 0;
        int Available = 0;
        bool operator==(const PeerInputs&) const = default;
    };
    struct Inputs {
        std::string Name;
        Kelvane::Common::TorrentState State = Kelvane::Common::TorrentState::Stopped;
        std::optional<int> QueuedPriority;
        std::int64_t DataSent = 0;
        std::int64_t DataReceived = 0;
        bool RatioShown = false;
        RemainingInputs Remaining;
        bool Paused = false;
        int DownloadRate = 0;
        int UploadRate = 0;
        PeerInputs Peers;
    };

    std::weak_ptr<Client::TorrentManager> manager_;
    bool hasManager_ = false;
    qint64 downloadedSize_ = 0;
    qint64 uploadedSize_ = 0;
    QString fileName_;
    int percent_ = 0;
    QString state_;
    Kelvane::Common::TorrentState managerState_ = Kelvane::Common::TorrentState::Downloading;
    qint64 downloadTotalSize_ = 0;
    QString downloadSpeed_;
    QString remainingTime_;
    QString uploadSpeed_;
    bool isExpanded_ = false;
    QString seedlers_;
    QString peers_;
    QString ratio_;
    bool isSelected_ = false;
    bool isComplete_ = false;
    bool hasTorrent_ = false;
    std::optional<int> queuedPriority_;
    std::optional<std::uint64_t> stateToken_;
    std::optional<Inputs> shown_; // none before the first refresh
    bool namedListeners_ = false;
};

} // namespace Kelvane::GUI::Data
