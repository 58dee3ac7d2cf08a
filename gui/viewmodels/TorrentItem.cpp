#include "gui/viewmodels/TorrentItem.hpp"

#include "engine/client/TorrentEventArgs.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "gui/common/Dispatcher.hpp"
#include "gui/common/Formatting.hpp"
#include "gui/common/PageHost.hpp"
#include "gui/common/Resources.hpp"
#include "platform/LogFailure.hpp"

#include <QPointer>
#include <chrono>
#include <cmath>
#include <limits>

namespace Kelvane::GUI::Data {

using GUI::Common::Formatting;
using GUI::Common::Resources;
using Kelvane::Common::Priority;
using Kelvane::Common::TorrentState;

TorrentItem::TorrentItem(QObject* parent) : BindableBase(parent) {}

TorrentItem::TorrentItem(std::shared_ptr<Client::TorrentManager> manager, QObject* parent)
    : BindableBase(parent), manager_(manager), hasManager_(manager != nullptr) {
    if (manager)
        managerState_ = manager->State();
}

TorrentItem::~TorrentItem() {
    UnsubscribeStateChanged();
}

QString TorrentItem::DownloadTotalSizeText() const {
    return Formatting::FormatSize(downloadTotalSize_);
}

QString TorrentItem::PercentString() const {
    return Formatting::PercentString(percent_);
}

TorrentState TorrentItem::TorrentManagerState() const {
    return hasManager_ ? managerState_ : TorrentState::Downloading;
}

QString TorrentItem::DownloadSpeedSnappedView() const {
    return TorrentManagerState() == TorrentState::Downloading ? downloadSpeed_ : QString();
}

void TorrentItem::SetString(QString& field, const QString& value, const char* name, const char* also) {
    if (field == value && field.isNull() == value.isNull())
        return;
    field = value;
    OnPropertyChanged(name);
    if (also != nullptr)
        OnPropertyChanged(also);
}

QString TorrentItem::StateText(TorrentState state, std::optional<int> queuedPriority) {
    switch (state) {
    case TorrentState::Stopped:
        if (queuedPriority)
            return Resources::Format("ManageTorrentsQueuedStateFormat", {QString::number(*queuedPriority)});
        return Resources::GetString("ManageTorrentsStoppedState");
    case TorrentState::Paused:
        return Resources::GetString("ManageTorrentsPausedState");
    case TorrentState::Downloading:
        return Resources::GetString("ManageTorrentsDownloadingState");
    case TorrentState::Seeding:
        return Resources::GetString("ManageTorrentsSeedingState");
    case TorrentState::Hashing:
        return Resources::GetString("ManageTorrentsHashingState");
    case TorrentState::Stopping:
        return Resources::GetString("ManageTorrentsStoppingState");
    case TorrentState::Error:
        return Resources::GetString("ManageTorrentsErrorState");
    case TorrentState::Metadata:
        return Resources::GetString("ManageTorrentsMetadataState");
    }
    return QString();
}

int TorrentItem::ComputePercent(const TorrentItemSnapshot& s) {
    bool someUnselected = false;
    for (const auto& file : s.Files)
        if (file.Priority == Priority::DoNotDownload)
            someUnselected = true;
    if (s.HasTorrent && s.HasFiles && someUnselected) {
        double done = 0;
        double total = 0;
        for (const auto& file : s.Files) {
            if (!file.HasBitField || file.Priority == Priority::DoNotDownload)
                continue;
            const double length = static_cast<double>(file.Length);
            done += (static_cast<double>(file.TrueCount) / file.BitLength * 100.0) * length / 100.0;
            total += length;
        }
        const double result = done * 100.0 / total;
        // Nothing selected: 0 / 0, shown as " - ".
        if (std::isnan(result) || result < std::numeric_limits<int>::min() ||
            result > std::numeric_limits<int>::max())
            return std::numeric_limits<int>::min();
        return static_cast<int>(result);
    }
    if (s.BitLength <= 0)
        return 0;
    return static_cast<int>(static_cast<double>(s.TrueCount) / s.BitLength * 100.0);
}

std::int64_t TorrentItem::ComputeDownloadTotalSize(const TorrentItemSnapshot& s) {
    bool someUnselected = false;
    std::int64_t selected = 0;
    for (const auto& file : s.Files) {
        if (file.Priority == Priority::DoNotDownload)
            someUnselected = true;
        else
            selected += file.Length;
    }
    return someUnselected ? selected : s.Size;
}

void TorrentItem::Refresh(const TorrentItemSnapshot& s) {
    const TorrentState oldState = TorrentManagerState();
    const QString oldSnapped = DownloadSpeedSnappedView();
    managerState_ = s.State;
    queuedPriority_ = s.QueuedPriority;
    hasTorrent_ = s.HasTorrent;

    // 1. The name.
    const QString name = s.Name.empty() ? QStringLiteral("Not available") : QString::fromStdString(s.Name);
    SetString(fileName_, name, "FileName");
    // 2. The state text.
    SetString(state_, StateText(s.State, s.QueuedPriority), "State");
    if (oldState != TorrentManagerState())
        OnPropertyChanged("TorrentManagerState");

    // 3. Sizes and ratio, with metadata only.
    const double fraction = s.BitLength > 0 ? static_cast<double>(s.TrueCount) / s.BitLength * 100.0 : 0.0;
    if (s.HasTorrent) {
        SetProperty(downloadedSize_,
                    static_cast<qint64>(std::llround(fraction * static_cast<double>(s.Size) / 100.0)),
                    "DownloadedSize");
        SetProperty(downloadTotalSize_, static_cast<qint64>(ComputeDownloadTotalSize(s)),
                    "DownloadTotalSize");
        SetProperty(uploadedSize_, static_cast<qint64>(s.ProtocolSent), "UploadedSize");
        const QString ratio = s.DataReceived != 0
                                  ? QString::number(static_cast<double>(s.DataSent) / s.DataReceived, 'f', 4)
                                  : QStringLiteral("-");
        SetString(ratio_, ratio, "Ratio");
    }

    // 4. Time left.
    QString remaining;
    if (s.HasTorrent && s.State == TorrentState::Downloading) {
        if (s.DownloadRate == 0) {
            remaining = QStringLiteral("?");
        } else {
            const double size = static_cast<double>(s.Size);
            const double seconds = (size - fraction * size / 100.0) / s.DownloadRate;
            if (seconds < RemainingTimeLimit)
                remaining = Formatting::TimeSpanText(
                    std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0))));
            else
                remaining = QStringLiteral("?");
        }
    } else {
        remaining = s.State == TorrentState::Seeding ? QStringLiteral("-") : QStringLiteral("?");
    }
    SetString(remainingTime_, remaining, "RemainingTime");

    // 5. Percent.
    if (SetProperty(percent_, ComputePercent(s), "Percent"))
        OnPropertyChanged("PercentString");

    // 6. Speeds.
    if (s.State == TorrentState::Paused) {
        SetString(downloadSpeed_, QStringLiteral("-"), "DownloadSpeed");
        SetString(uploadSpeed_, QStringLiteral("-"), "UploadSpeed");
    } else {
        SetString(downloadSpeed_, Formatting::FormatSize(s.DownloadRate) + QStringLiteral("/s"),
                  "DownloadSpeed");
        SetString(uploadSpeed_, Formatting::FormatSize(s.UploadRate) + QStringLiteral("/s"), "UploadSpeed");
    }
    if (oldSnapped != DownloadSpeedSnappedView())
        OnPropertyChanged("DownloadSpeedSnappedView");

    // 7. Peers.
    if (s.State == TorrentState::Stopped || s.State == TorrentState::Error) {
        SetString(seedlers_, QStringLiteral("?"), "Seedlers");
        SetString(peers_, QStringLiteral("?"), "Peers");
    } else if (s.HasPeers) {
        SetString(seedlers_, QString::number(s.Seeds), "Seedlers");
        SetString(peers_, QStringLiteral("%1 (%2)").arg(s.Leechers).arg(s.Available), "Peers");
    } else {
        SetString(seedlers_, QString(""), "Seedlers");
        SetString(peers_, QString(""), "Peers");
    }
    SetProperty(isComplete_, s.Complete, "IsComplete");
}

void TorrentItem::Update(GUI::Common::PageHost&) {
    Update();
}

void TorrentItem::Update() {
    auto manager = manager_.lock();
    if (!manager)
        return;
    try {
        // Guard made here, on the GUI thread; the engine loop only copies it.
        QPointer<QObject> self(this);
        std::weak_ptr<Client::TorrentManager> weak = manager;
        Client::MainLoop::EngineLoop().QueueTask([self, weak] {
            auto m = weak.lock();
            if (!m)
                return;
            auto snapshot = std::make_shared<TorrentItemSnapshot>(TorrentItemSnapshot::Take(*m));
            GUI::Common::Dispatcher::Post(self, GUI::Common::DispatcherPriority::Low, [self, snapshot] {
                if (auto* row = static_cast<TorrentItem*>(self.data()))
                    row->Refresh(*snapshot);
            });
        });
    } catch (...) {
        Platform::LogCurrentFailure("TorrentItem.Update: ");
    }
}

void TorrentItem::SubscribeStateChanged(GUI::Common::PageHost&) {
    auto manager = manager_.lock();
    if (!manager)
        return;
    UnsubscribeStateChanged();
    QPointer<QObject> self(this);
    // The event comes on a worker thread: only post from there.
    stateToken_ = manager->TorrentStateChanged.Subscribe([self](const Client::TorrentStateChangedEventArgs&) {
        GUI::Common::Dispatcher::Post(self, GUI::Common::DispatcherPriority::Low, [self] {
            if (auto* row = static_cast<TorrentItem*>(self.data()))
                row->Update();
        });
    });
}

void TorrentItem::UnsubscribeStateChanged() {
    if (!stateToken_)
        return;
    if (auto manager = manager_.lock())
        manager->TorrentStateChanged.Unsubscribe(*stateToken_);
    stateToken_.reset();
}

} // namespace Kelvane::GUI::Data
