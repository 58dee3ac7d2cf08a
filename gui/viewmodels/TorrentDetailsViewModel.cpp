// The shell first: inside Kelvane::GUI its headers name Kelvane::Common as "Common".
#include "app/TorrentController.hpp"

#include "gui/viewmodels/TorrentDetailsViewModel.hpp"

#include "engine/client/TorrentManager.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Torrent.hpp"
#include "engine/common/TorrentFile.hpp"
#include "gui/commands/RelayCommand.hpp"
#include "gui/common/Dispatcher.hpp"
#include "gui/common/OrderByAlphaNumeric.hpp"
#include "gui/common/PageHost.hpp"
#include "gui/viewmodels/TorrentItem.hpp"
#include "platform/Exceptions.hpp"
#include "platform/LogFailure.hpp"

#include <map>

namespace Kelvane::GUI::ViewModels {

using Controls::BitFieldBar;
using GUI::Common::Dispatcher;
using GUI::Common::DispatcherPriority;

namespace {

// The bar of a bit field, all its pieces; none without one.
BitFieldBar::BitfieldPtr BarOf(const std::shared_ptr<Kelvane::Common::BitField>& bitfield) {
    // With no bit field the caller still gets a bar object, an empty one, so bitField_ never holds
    // null.
    if (!bitfield)
        return std::make_shared<const BitFieldBar::Bitfield>();
    // The range is given by first and last piece, hence the minus one: 100 pieces are passed as 0
    // to 99.
    return std::make_shared<const BitFieldBar::Bitfield>(bitfield.get(), 0, bitfield->Length() - 1);
}

} // namespace

// The view model, its own row and the selection list form one QObject tree, so the latter two go
// with it. An explicit parent wins over the host. The manager is copied into manager_, not moved,
// because the row and the subscriptions below still need the argument.
TorrentDetailsViewModel::TorrentDetailsViewModel(std::shared_ptr<GUI::TorrentController> controller,
                                                 std::shared_ptr<Client::TorrentManager> manager,
                                                 GUI::Common::PageHost* host, QObject* parent,
                                                 std::function<Clock::time_point()> now)
    : BindableBase(parent != nullptr ? parent : host), controller_(std::move(controller)), manager_(manager),
      host_(host), now_(now ? std::move(now) : [] { return Clock::now(); }),
      item_(new GUI::Data::TorrentItem(manager, this)), selected_(new Rows(this)),
      bitField_(std::make_shared<const BitFieldBar::Bitfield>()),
      hashPosted_(std::make_shared<std::atomic<bool>>(false)),
      statsPosted_(std::make_shared<std::atomic<bool>>(false)) {
    OnPropertyChanged("SelectedItems");
    // Any edit of the selection recomputes the summary text, so callers that change SelectedItems
    // need not call UpdateFileName themselves.
    connect(selected_, &GUI::Common::ObjectListModel::CollectionChanged, this, [this] {
        emit SelectionChanged();
        UpdateFileName();
    });
    // Without a host the row gets no state events and is refreshed by the Update below and by the
    // statistics ticks.
    if (host_)
        item_->SubscribeStateChanged(*host_);
    // Title is read from the row, so the row's name change has to be passed on as a change of
    // Title. The connection also makes the row emit its named PropertyChanged signal, which it
    // skips when nobody listens.
    connect(item_, &GUI::Common::BindableBase::PropertyChanged, this, [this](const QString& name) {
        if (name == QLatin1String("FileName"))
            OnPropertyChanged("Title");
    });
    item_->Update();

    // Engine events arrive on worker threads: only post from there, with a
    // guard made here, and one post at a time.
    QPointer<QObject> guard(this);
    if (manager) {
        // The flag is shared rather than a plain member because the worker's callback and the
        // posted call may both outlive the view model. The first event of a burst finds false and
        // posts; later ones find true and return until the GUI thread has run that post.
        auto hashToken = manager->PieceHashed.Subscribe([guard, posted = hashPosted_](const auto&) {
            if (posted->exchange(true))
                return;
            Dispatcher::Post(guard, DispatcherPriority::Normal, [guard, posted] {
                // Cleared before the handler runs, so a piece hashed during the handler posts
                // again instead of being lost.
                posted->store(false);
                // The guard is null once the view model is destroyed; otherwise it was made from
                // this object, so the cast gives back its real type.
                if (auto* vm = static_cast<TorrentDetailsViewModel*>(guard.data()))
                    vm->OnPieceHashed();
            });
        });
        // The unsubscriber holds the manager weakly, so a page left open does not keep a removed
        // torrent alive.
        std::weak_ptr<Client::TorrentManager> weak = manager;
        unsubscribers_.push_back([weak, hashToken] {
            if (auto m = weak.lock())
                m->PieceHashed.Unsubscribe(hashToken);
        });
    }
    if (controller_) {
        auto statsToken = controller_->StatsUpdated.Subscribe([guard, posted = statsPosted_] {
            if (posted->exchange(true))
                return;
            Dispatcher::Post(guard, DispatcherPriority::Low, [guard, posted] {
                posted->store(false);
                if (auto* vm = static_cast<TorrentDetailsViewModel*>(guard.data()))
                    vm->OnStatsUpdated();
            });
        });
        // The controller, unlike the manager, is held strongly here; Dispose releases this copy
        // when it clears the list.
        auto owner = controller_;
        unsubscribers_.push_back([owner, statsToken] { owner->StatsUpdated.Unsubscribe(statsToken); });
    }

    // This only queues the read: the constructor returns with Items still null and
    // IsInProgressState true, and both change when PublishItems runs on the GUI thread.
    LoadItems();
    UpdateFileName();
    trackers_ = new Commands::Common::RelayCommand(
        [this](const QVariant&) {
            if (host_)
                host_->Navigate("ManageTrackersPage", QVariant::fromValue<QObject*>(item_));
        },
        {}, this);
}

TorrentDetailsViewModel::~TorrentDetailsViewModel() {
    Dispose();
}

void TorrentDetailsViewModel::Dispose() {
    // Dispose runs again from the destructor after a page has called it, so the second call must
    // do nothing.
    if (disposed_)
        return;
    disposed_ = true;
    item_->UnsubscribeStateChanged();
    disconnect(selected_, nullptr, this, nullptr);
    disconnect(item_, nullptr, this, nullptr);
    // Each entry detaches one engine event. A post already queued by then can still reach its
    // handler while the object lives.
    for (auto& unsubscribe : unsubscribers_)
        unsubscribe();
    unsubscribers_.clear();
    OnPropertyChanged("TorrentItem");
}

QString TorrentDetailsViewModel::Title() const {
    return item_->FileName();
}

QObject* TorrentDetailsViewModel::TorrentItemObject() const {
    return item_;
}

QObject* TorrentDetailsViewModel::TrackersCommand() const {
    return trackers_;
}

std::vector<TorrentDetailItem*>
TorrentDetailsViewModel::BuildItems(const std::vector<TorrentFileSnapshot>& files,
                                    const std::weak_ptr<Client::TorrentManager>& manager,
                                    GUI::Data::TorrentItem* item, QObject* parent) {
    // Duplicates are looked for before the first row is allocated, so a throw leaves no half-built
    // rows under the parent.
    std::map<std::string, const TorrentFileSnapshot*> byPath;
    for (const auto& file : files)
        if (!byPath.emplace(file.Path, &file).second)
            throw Platform::ArgumentException("Two files of the torrent have the path " + file.Path, "files");
    std::vector<TorrentDetailItem*> rows;
    rows.reserve(files.size());
    for (const auto& file : files)
        rows.push_back(new TorrentDetailItem(file, manager, item, parent));
    return GUI::Common::OrderByAlphaNumeric(std::move(rows),
                                            [](const TorrentDetailItem* row) { return row->FileName(); });
}

void TorrentDetailsViewModel::LoadItems() {
    SetProperty(isInProgressState_, true, "IsInProgressState");
    TakeFromEngine(true);
}

// Data makes a round trip: the GUI thread queues a task, the engine loop copies what it needs, and
// a post brings the copies back. Only the copies cross threads. With files false just the bar is
// read and the rows stay as they are.
void TorrentDetailsViewModel::TakeFromEngine(bool files) {
    auto manager = manager_.lock();
    if (!manager)
        return;
    QPointer<QObject> guard(this);
    std::weak_ptr<Client::TorrentManager> weak = manager;
    try {
        // The task captures weak references only, so waiting in the queue prolongs neither the
        // torrent nor the page.
        Client::MainLoop::EngineLoop().QueueTask([guard, weak, files] {
            auto m = weak.lock();
            if (!m)
                return;
            auto bar = BarOf(m->Bitfield());
            // Without metadata there are no files: the rows are never built.
            std::shared_ptr<std::vector<TorrentFileSnapshot>> copies;
            if (const auto& torrent = m->Torrent(); files && torrent) {
                copies = std::make_shared<std::vector<TorrentFileSnapshot>>();
                copies->reserve(torrent->Files().size());
                for (const auto& file : torrent->Files())
                    copies->push_back(TorrentFileSnapshot::Take(file));
            }
            Dispatcher::Post(guard, DispatcherPriority::Normal, [guard, bar, copies] {
                auto* vm = static_cast<TorrentDetailsViewModel*>(guard.data());
                if (!vm)
                    return;
                if (vm->bitField_ != bar) {
                    vm->bitField_ = bar;
                    vm->OnPropertyChanged("BitField");
                }
                // Null when only the bar was asked for or the torrent has no metadata; in the
                // latter case the load leaves the page in its progress state.
                if (copies)
                    vm->PublishItems(*copies);
            });
        });
    } catch (...) {
        Platform::LogCurrentFailure("TorrentDetailsViewModel: the torrent could not be read: ");
    }
}

void TorrentDetailsViewModel::PublishItems(const std::vector<TorrentFileSnapshot>& files) {
    std::vector<TorrentDetailItem*> rows;
    try {
        // The rows are parented to the view model, not to the collection that lists them.
        rows = BuildItems(files, manager_, item_, this);
    } catch (...) {
        // The rows stay unbuilt and the page keeps showing its progress.
        Platform::LogCurrentFailure("TorrentDetailsViewModel.LoadItems: ");
        return;
    }
    auto* items = new Rows(this);
    QList<QObject*> list;
    list.reserve(static_cast<qsizetype>(rows.size()));
    for (auto* row : rows)
        list.push_back(row);
    items->Reset(list);
    auto* old = items_;
    // The new collection is in place and announced before the old one is released, and deleteLater
    // waits for the event loop, so a view can let go of the old model first.
    items_ = items;
    OnPropertyChanged("Items");
    if (old)
        old->deleteLater();
    // Ends the progress display last, when the rows can already be read from Items.
    SetProperty(isInProgressState_, false, "IsInProgressState");
}

void TorrentDetailsViewModel::UpdateFileName() {
    QString prefix;
    bool any = false;
    for (auto* row : selected_->ToList()) {
        const QString path = row->Path();
        if (!any || prefix.isEmpty()) {
            prefix = path;
            any = true;
            continue;
        }
        qsizetype matched = 0;
        while (matched < prefix.size() && matched < path.size() && prefix[matched] == path[matched])
            ++matched;
        // The star from an earlier round is part of prefix. It normally fails to match the next
        // path, is cut off and is then added again, so stars do not pile up. Paths with nothing in
        // common give "*".
        if (matched < prefix.size())
            prefix = prefix.left(matched) + QLatin1Char('*');
    }
    SetProperty(fileName_, prefix.isEmpty() ? QStringLiteral("-") : prefix, "FileName");
}

void TorrentDetailsViewModel::OnPieceHashed() {
    // After a redraw at 0 s the bar is quiet until 5 s: a piece hashed at 3 s only marks it stale,
    // and the first statistics tick from 5 s on draws it.
    if (now_() < barQuietUntil_) {
        // Drawn once the interval is over (at the next statistics tick), so
        // the last pieces of a burst are shown too.
        barStale_ = true;
        return;
    }
    RefreshBar();
}

void TorrentDetailsViewModel::RefreshBar() {
    barStale_ = false;
    // The interval counts from the request, not from the moment the new bar arrives.
    barQuietUntil_ = now_() + BarRefreshInterval;
    TakeFromEngine(false);
}

void TorrentDetailsViewModel::OnStatsUpdated() {
    item_->Update();
    if (barStale_ && now_() >= barQuietUntil_)
        RefreshBar();
    // The counter reads 0 to 3 on the first four ticks, which return here; the fifth reads 4, goes
    // on and resets it. Events merged into one post count as one tick.
    if (statsCounter_++ < PercentRefreshTicks - 1)
        return;
    statsCounter_ = 0;
    RefreshPercents();
}

void TorrentDetailsViewModel::RefreshPercents() {
    auto manager = manager_.lock();
    // Before the rows are published there is nothing to update; the counter has been reset, so the
    // next try comes five ticks later.
    if (!manager || !items_)
        return;
    QPointer<QObject> guard(this);
    std::weak_ptr<Client::TorrentManager> weak = manager;
    try {
        Client::MainLoop::EngineLoop().QueueTask([guard, weak] {
            auto m = weak.lock();
            if (!m || !m->Torrent())
                return;
            // The counts of every file, matched to the rows by the file.
            auto counts = std::make_shared<
                std::vector<std::pair<const Kelvane::Common::TorrentFile*, std::pair<int, int>>>>();
            // The raw pointers serve only as lookup keys and are not dereferenced on the GUI
            // thread. A row shares ownership of its file, so that address cannot pass to another
            // file while the row exists.
            for (const auto& file : m->Torrent()->Files())
                counts->push_back({file.get(), {file->BitField().TrueCount(), file->BitField().Length()}});
            Dispatcher::Post(guard, DispatcherPriority::Low, [guard, counts] {
                auto* vm = static_cast<TorrentDetailsViewModel*>(guard.data());
                if (!vm || !vm->items_)
                    return;
                std::map<const Kelvane::Common::TorrentFile*, std::pair<int, int>> byFile(counts->begin(),
                                                                                          counts->end());
                for (auto* row : vm->items_->ToList()) {
                    if (const auto found = byFile.find(row->TorrentFile().get()); found != byFile.end())
                        row->SetPieceCounts(found->second.first, found->second.second);
                    // Raised for rows without a match too; those keep their previous counts.
                    row->RaisePercent();
                }
            });
        });
    } catch (...) {
        Platform::LogCurrentFailure("TorrentDetailsViewModel.OnStatsUpdated: ");
    }
}

} // namespace Kelvane::GUI::ViewModels
