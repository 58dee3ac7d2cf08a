/*
 * Keeps the displayed figures of one torrent current without letting the GUI thread read engine
 * state. Update queues a task on the engine loop, which takes a snapshot and posts it back;
 * Refresh then compares it with the inputs last shown and rebuilds and announces only what
 * changed. A state event from a worker thread merely posts another Update, so every route ends in
 * Refresh. The manager is held weakly: once it is gone, Update does nothing and the last figures
 * stay.
 */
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
    // The state is read at once so that it is right before the first snapshot arrives; the other
    // figures wait for Refresh.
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

// The speed appears here only while downloading, so this text can change through the state alone.
// Refresh works out separately when to announce it.
QString TorrentItem::DownloadSpeedSnappedView() const {
    return TorrentManagerState() == TorrentState::Downloading ? downloadSpeed_ : QString();
}

// Each change goes out twice: as the property's own signal, and by name for listeners that follow
// all properties through one signal. The name string is built only if Refresh found such a
// listener when it began.
void TorrentItem::Announce(Signal signal, const char* name) {
    (this->*signal)();
    if (namedListeners_)
        emit PropertyChanged(QString::fromLatin1(name));
}

bool TorrentItem::SetString(QString& field, const QString& value, Signal signal, const char* name) {
    // Qt treats a null and an empty QString as equal, so nullness is compared as well: going from
    // null to "" counts as a change.
    if (field == value && field.isNull() == value.isNull())
        return false;
    field = value;
    Announce(signal, name);
    return true;
}

bool TorrentItem::SetText(QString& field, const GUI::Common::ShortText& value, Signal signal,
                          const char* name) {
    // StoreIn compares and writes in one step; false means the field already held this text, and
    // no signal is sent.
    if (!value.StoreIn(field))
        return false;
    Announce(signal, name);
    return true;
}

// The queue priority matters only for a stopped torrent: with one the text says it is queued,
// without one it says it is stopped. Other states ignore it.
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
    // Reached only for a value outside the cases above; the result is a null string.
    return QString();
}

int TorrentItem::ComputePercent(const TorrentItemSnapshot& s) {
    bool someUnselected = false;
    for (const auto& file : s.Files)
        if (file.Priority == Priority::DoNotDownload)
            someUnselected = true;
    // With a deselected file the piece count of the whole torrent would never reach 100, so the
    // percent is then taken over the selected files alone, weighted by length.
    if (s.HasTorrent && s.HasFiles && someUnselected) {
        double done = 0;
        double total = 0;
        for (const auto& file : s.Files) {
            if (!file.HasBitField || file.Priority == Priority::DoNotDownload)
                continue;
            const double length = static_cast<double>(file.Length);
            // Half of a 100-byte file and all of a 300-byte file give 50 + 300 = 350 done of 400,
            // which is 87.5 and is shown as 87.
            done += (static_cast<double>(file.TrueCount) / file.BitLength * 100.0) * length / 100.0;
            total += length;
        }
        // The result is tested before the cast because converting NaN or a value outside int's
        // range is undefined in C++. The cast drops the fraction, so 99.9 stays 99.
        const double result = done * 100.0 / total;
        // Nothing selected: 0 / 0, shown as " - ".
        if (std::isnan(result) || result < std::numeric_limits<int>::min() ||
            result > std::numeric_limits<int>::max())
            return std::numeric_limits<int>::min();
        return static_cast<int>(result);
    }
    // Guards the division below when there are no pieces to count.
    if (s.BitLength <= 0)
        return 0;
    return static_cast<int>(static_cast<double>(s.TrueCount) / s.BitLength * 100.0);
}

// With files of 100 and 300 bytes and the larger deselected, the total is 100. If no file is
// deselected, or the list is empty, the torrent's own size is used; if all are, the total is 0.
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
    using GUI::Common::ShortText;
    // Read once per refresh, so Announce need not ask again for each property.
    namedListeners_ = HasPropertyChangedListeners();
    // On the first refresh there are no earlier inputs to compare with, so this flag forces the
    // steps that depend on them to run.
    const bool first = !shown_;
    if (first)
        shown_.emplace();
    Inputs& shown = *shown_;
    // The old state and speed must be read before they are overwritten below; the snapped view's
    // change test needs both.
    const TorrentState oldState = TorrentManagerState();
    const bool oldSnapped = oldState == TorrentState::Downloading;
    const bool oldSpeedEmpty = downloadSpeed_.isEmpty();
    // Set ahead of all signals, so a handler that reads the state during an announcement gets the
    // new one.
    managerState_ = s.State;
    queuedPriority_ = s.QueuedPriority;
    hasTorrent_ = s.HasTorrent;

    // 1. The name.
    if (first || s.Name != shown.Name) {
        shown.Name = s.Name;
        const QString name =
            s.Name.empty() ? QStringLiteral("Not available") : QString::fromStdString(s.Name);
        // Different inputs can still give the same text, and SetString then stays silent.
        SetString(fileName_, name, &TorrentItem::FileNameChanged, "FileName");
    }
    // 2. The state text.
    if (first || s.State != shown.State || s.QueuedPriority != shown.QueuedPriority) {
        shown.State = s.State;
        shown.QueuedPriority = s.QueuedPriority;
        SetString(state_, StateText(s.State, s.QueuedPriority), &TorrentItem::StateChanged, "State");
    }
    if (oldState != TorrentManagerState())
        Announce(&TorrentItem::TorrentManagerStateChanged, "TorrentManagerState");

    // 3. Sizes and ratio, with metadata only.
    const double fraction = s.BitLength > 0 ? static_cast<double>(s.TrueCount) / s.BitLength * 100.0 : 0.0;
    // Without metadata these fields are skipped and keep their previous values.
    if (s.HasTorrent) {
        // Derived from the verified pieces: 50 of 200 pieces is 25 percent, so a torrent of 1000
        // bytes shows 250.
        SetValue(downloadedSize_,
                 static_cast<qint64>(std::llround(fraction * static_cast<double>(s.Size) / 100.0)),
                 &TorrentItem::DownloadedSizeChanged, "DownloadedSize");
        SetValue(downloadTotalSize_, static_cast<qint64>(ComputeDownloadTotalSize(s)),
                 &TorrentItem::DownloadTotalSizeChanged, "DownloadTotalSize");
        SetValue(uploadedSize_, static_cast<qint64>(s.ProtocolSent), &TorrentItem::UploadedSizeChanged,
                 "UploadedSize");
        // RatioShown is separate from first because metadata can arrive after the first refresh;
        // the ratio must then be written even if both counters are still unchanged. 1500 sent and
        // 1000 received give "1.5000"; nothing received gives "-" instead of a division by zero.
        if (!shown.RatioShown || s.DataSent != shown.DataSent || s.DataReceived != shown.DataReceived) {
            shown.RatioShown = true;
            shown.DataSent = s.DataSent;
            shown.DataReceived = s.DataReceived;
            const QString ratio =
                s.DataReceived != 0
                    ? QString::number(static_cast<double>(s.DataSent) / s.DataReceived, 'f', 4)
                    : QStringLiteral("-");
            SetString(ratio_, ratio, &TorrentItem::RatioChanged, "Ratio");
        }
    }

    // 4. Time left.
    RemainingInputs remaining;
    std::chrono::milliseconds duration{0};
    if (s.HasTorrent && s.State == TorrentState::Downloading) {
        // At rate zero there is no estimate, and the text falls through to "?".
        if (s.DownloadRate != 0) {
            const double size = static_cast<double>(s.Size);
            // With 1000 bytes, 25 percent done and 50 bytes per second, 750 bytes remain, which is
            // 15 seconds.
            const double seconds = (size - fraction * size / 100.0) / s.DownloadRate;
            // Checked before the conversion to whole milliseconds, which keeps huge estimates at
            // very low rates out of the integer cast. They are shown as "?".
            if (seconds < RemainingTimeLimit) {
                duration =
                    std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
                // The count and unit are what gets compared, not the duration, so an estimate that
                // moves within the same count does not rebuild the text.
                const auto [count, unit] = Formatting::TimeSpanUnit(duration);
                remaining = {2, count, unit};
            }
        }
    } else if (s.State == TorrentState::Seeding) {
        remaining.Kind = 1;
    }
    if (first || remaining != shown.Remaining) {
        shown.Remaining = remaining;
        const QString text = remaining.Kind == 2   ? Formatting::TimeSpanText(duration)
                             : remaining.Kind == 1 ? QStringLiteral("-")
                                                   : QStringLiteral("?");
        SetString(remainingTime_, text, &TorrentItem::RemainingTimeChanged, "RemainingTime");
    }

    // 5. Percent.
    if (SetValue(percent_, ComputePercent(s), &TorrentItem::PercentChanged, "Percent"))
        Announce(&TorrentItem::PercentStringChanged, "PercentString");

    // 6. Speeds.
    const bool paused = s.State == TorrentState::Paused;
    bool speedChanged = false;
    // The pause flag is compared beside the rate because a torrent can pause or resume with the
    // rate unchanged while the text switches between "-" and a speed.
    if (first || paused != shown.Paused || s.DownloadRate != shown.DownloadRate) {
        ShortText text;
        if (paused) {
            text.Append(QLatin1StringView("-"));
        } else {
            Formatting::AppendSize(text, s.DownloadRate);
            text.Append(QLatin1StringView("/s"));
        }
        // True only if the text changed; two rates that format alike leave it false.
        speedChanged = SetText(downloadSpeed_, text, &TorrentItem::DownloadSpeedChanged, "DownloadSpeed");
    }
    if (first || paused != shown.Paused || s.UploadRate != shown.UploadRate) {
        ShortText text;
        if (paused) {
            text.Append(QLatin1StringView("-"));
        } else {
            Formatting::AppendSize(text, s.UploadRate);
            text.Append(QLatin1StringView("/s"));
        }
        SetText(uploadSpeed_, text, &TorrentItem::UploadSpeedChanged, "UploadSpeed");
    }
    // Stored after both speed blocks: updating Paused between them would hide a pause from the
    // upload text.
    shown.Paused = paused;
    shown.DownloadRate = s.DownloadRate;
    shown.UploadRate = s.UploadRate;
    // The snapped view shows the speed while downloading, else nothing.
    const bool snapped = TorrentManagerState() == TorrentState::Downloading;
    // Four cases: downloading before and after follows the speed text; leaving that state matters
    // if a text was showing; entering it matters if there is one to show; otherwise nothing is
    // visible and nothing changes. Going from downloading at a shown speed to paused therefore
    // announces the change.
    const bool snappedChanged = oldSnapped && snapped ? speedChanged
                                : oldSnapped          ? !oldSpeedEmpty
                                : snapped             ? !downloadSpeed_.isEmpty()
                                                      : false;
    if (snappedChanged)
        Announce(&TorrentItem::DownloadSpeedSnappedViewChanged, "DownloadSpeedSnappedView");

    // 7. Peers.
    PeerInputs peers;
    // Stopped and Error come first, so they show "?" even if the snapshot has peers.
    if (s.State == TorrentState::Stopped || s.State == TorrentState::Error)
        peers.Kind = 0;
    else if (s.HasPeers)
        peers = {1, s.Seeds, s.Leechers, s.Available};
    else
        peers.Kind = 2;
    if (first || peers != shown.Peers) {
        shown.Peers = peers;
        ShortText seeds;
        ShortText counts;
        if (peers.Kind == 0) {
            seeds.Append(QLatin1StringView("?"));
            counts.Append(QLatin1StringView("?"));
        } else if (peers.Kind == 1) {
            // With 3 seeds, 5 leechers and 20 available the texts are "3" and "5 (20)".
            seeds.AppendNumber(s.Seeds);
            counts.AppendNumber(s.Leechers);
            counts.Append(QLatin1StringView(" ("));
            counts.AppendNumber(s.Available);
            counts.Append(QLatin1StringView(")"));
        }
        // For kind 2 nothing was appended, so both texts are stored empty.
        SetText(seedlers_, seeds, &TorrentItem::SeedlersChanged, "Seedlers");
        SetText(peers_, counts, &TorrentItem::PeersChanged, "Peers");
    }
    SetValue(isComplete_, s.Complete, &TorrentItem::IsCompleteChanged, "IsComplete");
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
            // Taken on the engine loop while m keeps the manager alive; the GUI thread later reads
            // only this copy.
            auto snapshot = std::make_shared<TorrentItemSnapshot>(TorrentItemSnapshot::Take(*m));
            GUI::Common::Dispatcher::Post(self, GUI::Common::DispatcherPriority::Low, [self, snapshot] {
                // The row may have been deleted while the post waited, in which case the snapshot
                // is dropped.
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
    // A repeated call replaces the subscription. Without this step the old token would be
    // overwritten and its handler could no longer be removed.
    UnsubscribeStateChanged();
    QPointer<QObject> self(this);
    // The event comes on a worker thread: only post from there.
    stateToken_ = manager->TorrentStateChanged.Subscribe([self](const Client::TorrentStateChangedEventArgs&) {
        GUI::Common::Dispatcher::Post(self, GUI::Common::DispatcherPriority::Low, [self] {
            // The event's arguments are ignored; a fresh snapshot supplies the state together with
            // everything else.
            if (auto* row = static_cast<TorrentItem*>(self.data()))
                row->Update();
        });
    });
}

void TorrentItem::UnsubscribeStateChanged() {
    // The token doubles as the subscribed flag, so repeated calls, including the destructor's, do
    // nothing.
    if (!stateToken_)
        return;
    if (auto manager = manager_.lock())
        manager->TorrentStateChanged.Unsubscribe(*stateToken_);
    // Cleared even if the manager is already gone, since there is then nothing left to detach
    // from.
    stateToken_.reset();
}

} // namespace Kelvane::GUI::Data
