/*
 * Decides which peers may download from us, by choking and unchoking them. Review tops up
 * requests, chokes peers without interest and counts the others, then runs ExecuteReview, unchokes
 * everybody waiting, or calls FillFreeSlots. ExecuteReview refills the three lists, SortLists
 * orders them, AssignSlots deals slots from them, and what is left over is choked. The lists stay
 * in place after a review because FillFreeSlots searches them later. Unchoke and Choke make the
 * actual change and keep the manager's UploadingTo count in step.
 */
#include "engine/client/modes/ChokeReviewer.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/PieceManager.hpp"
#include "engine/client/SendPipeline.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/connections/IConnection.hpp"
#include "engine/client/messages/ChokeMessage.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/messages/RejectRequestMessage.hpp"
#include "engine/client/messages/UnChokeMessage.hpp"
#include "engine/client/modes/Mode.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/client/runtime/Logger.hpp"
#include "engine/client/runtime/MainLoop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace Kelvane::Client {

namespace {

// Cut to whole milliseconds: 2,500 ms gives 2.5, but two reviews within one millisecond give 0,
// and a rate divided by that can be NaN or infinite.
double Seconds(ChokeReviewer::Clock::duration span) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) / 1000.0;
}

// Higher rates first; a rate that is not a number sorts below every number.
// (A plain "a > b" is no strict weak order once NaN takes part.)
bool HigherRate(double a, double b) {
    // Two NaN rates give false both ways round, so they rank as equal, which std::sort needs.
    if (std::isnan(a))
        return false;
    if (std::isnan(b))
        return true;
    return a > b;
}

// More recently unchoked first. A peer never unchoked counts as unchoked
// longest ago, which keeps the comparison a strict weak order.
bool MoreRecentlyUnchoked(const PeerId& a, const PeerId& b) {
    if (!a.LastUnchoked)
        return false;
    if (!b.LastUnchoked)
        return true;
    return *a.LastUnchoked > *b.LastUnchoked;
}

} // namespace

ChokeReviewer::ChokeReviewer(std::weak_ptr<TorrentManager> manager, int reviewIntervalSeconds,
                             int skipPercent, NowFunction now)
    : manager_(std::move(manager)), reviewInterval_(reviewIntervalSeconds), skipPercent_(skipPercent),
      now_(std::move(now)) {}

void ChokeReviewer::Review() {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    auto manager = manager_.lock();
    if (!manager)
        return;
    const auto& settings = *manager->Settings();
    const auto& monitor = *manager->Monitor();

    // The product is an int as the settings hold it; the division is real.
    const int maxDownload = settings.MaxDownloadSpeed.load();
    // With a limit of 1000 and skipPercent_ at 90 the target is 900: a speed of 899 is below it,
    // 900 is not. A limit of 0 in the direction being judged leaves both flags false, so no timed
    // review runs.
    const int maxUpload = settings.MaxUploadSpeed.load();
    const bool downloadBelowTarget =
        downloading_ && maxDownload > 0 &&
        monitor.DownloadSpeed() < static_cast<double>(maxDownload * skipPercent_) / 100.0;
    const bool uploadBelowTarget =
        !downloading_ && maxUpload > 0 &&
        monitor.UploadSpeed() < static_cast<double>(maxUpload * skipPercent_) / 100.0;

    int interestedCount = 0;
    int unchokedCount = 0;
    std::vector<std::shared_ptr<PeerId>> chokedInterested;
    // A copy: topping up requests may start sends, and a send may end a peer.
    const auto peers = manager->Peers().ConnectedPeers;
    for (const auto& id : peers) {
        if (!id->Connection)
            continue;
        // Comes before the seeder check, because seeders are worth requesting from although they
        // take no part in the slot count.
        if (id->AmInterested())
            manager->PieceManager()->AddPieceRequests(id);
        if (id->Peer->IsSeeder)
            continue;
        if (!id->IsInterested()) {
            // Choking here frees the slot before the counts are used, so unchokedCount covers
            // interested peers only.
            if (!id->AmChoking())
                Choke(id);
            continue;
        }
        ++interestedCount;
        if (!id->AmChoking())
            ++unchokedCount;
        else
            chokedInterested.push_back(id);
    }

    const int uploadSlots = settings.UploadSlots.load();
    // In this branch and the next, downloading_ is set ahead of ExecuteReview, which picks the
    // byte counter to judge by from it. Once false it stays false.
    if (firstCall_) {
        downloading_ = !manager->Complete();
        firstCall_ = false;
        ExecuteReview();
    } else if (downloading_ && manager->Complete()) {
        downloading_ = false;
        ExecuteReview();
    } else if (interestedCount <= uploadSlots) {
        // Everybody interested fits, say 3 peers for 4 slots, so no ranking is needed.
        for (const auto& id : chokedInterested)
            Unchoke(id);
    } else if (reviewInterval_ > 0 &&
               (!timeOfLastReview_ || Seconds(Now() - *timeOfLastReview_) >= reviewInterval_) &&
               (downloadBelowTarget || uploadBelowTarget)) {
        ExecuteReview();
    } else {
        FillFreeSlots(unchokedCount);
    }
}

void ChokeReviewer::FillFreeSlots(int unchokedCount) {
    auto manager = manager_.lock();
    if (!manager)
        return;
    // With 4 slots and 3 unchoked peers, one is free. The result is negative when UploadSlots was
    // lowered; nobody is choked here for that, which is left to a full review.
    int free = manager->Settings()->UploadSlots.load() - unchokedCount;
    if (free <= 0)
        return;

    // The lists date from the last review, and a peer may since have lost its connection or its
    // interest, or been unchoked, so all three are tested again.
    const auto wantsSlot = [](const std::shared_ptr<PeerId>& id) {
        return id->Connection && id->IsInterested() && id->AmChoking();
    };
    for (PeerList* list : {&nascentPeers_, &candidatePeers_, &optimisticUnchokeCandidatePeers_}) {
        while (free > 0) {
            // Searched from the start each time: unchoking takes a peer out of
            // the running, so the same scan finds the next one.
            const auto& peers = list->Peers();
            auto it = std::find_if(peers.begin(), peers.end(), wantsSlot);
            if (it == peers.end())
                break;
            Unchoke(*it);
            --free;
        }
    }
    // Peers that connected or became interested after the last review may be in none of the lists;
    // they get their chance here.
    const auto connected = manager->Peers().ConnectedPeers;
    while (free > 0) {
        auto it = std::find_if(connected.begin(), connected.end(), wantsSlot);
        if (it == connected.end())
            break;
        Unchoke(*it);
        --free;
    }
}

void ChokeReviewer::ExecuteReview() {
    auto manager = manager_.lock();
    if (!manager)
        return;
    nascentPeers_.Clear();
    candidatePeers_.Clear();
    optimisticUnchokeCandidatePeers_.Clear();

    const auto now = Now();
    int unchokedCount = 0;
    const auto peers = manager->Peers().ConnectedPeers;
    for (const auto& id : peers) {
        if (!id->Connection || id->Peer->IsSeeder)
            continue;
        // Before the first review the interval is unbounded, so every rate is 0.
        const double elapsed =
            timeOfLastReview_ ? Seconds(now - *timeOfLastReview_) : std::numeric_limits<double>::infinity();
        // Stays 0 for a choked peer, so with a positive interval it fails the time test of the
        // first candidate branch and is sorted by the later ones.
        double sinceUnchoke = 0;
        if (!id->AmChoking()) {
            sinceUnchoke = id->LastUnchoked ? Seconds(now - *id->LastUnchoked) : 0;
            ++unchokedCount;
        }
        const std::int64_t downloaded = id->Monitor->DataBytesDownloaded();
        const std::int64_t uploaded = id->Monitor->DataBytesUploaded();
        const std::int64_t transferred = downloading_ ? downloaded - id->BytesDownloadedAtLastReview
                                                      : uploaded - id->BytesUploadedAtLastReview;
        const double uploadRate = static_cast<double>(uploaded - id->BytesUploadedAtLastReview) / elapsed;
        const double downloadRate =
            static_cast<double>(downloaded - id->BytesDownloadedAtLastReview) / elapsed;
        // Cleared first, so that a peer outside the candidate list carries no rate over from an
        // earlier review.
        id->LastReviewDownloadRate = 0;
        id->LastReviewUploadRate = 0;

        // With an interval of 30, a peer unchoked at 0 s is nascent in a review at 20 s. At 50 s
        // it is still nascent if it moved data, as FirstReviewPeriod holds; that review then
        // clears the flag, and at 80 s it competes as a candidate. Had it moved nothing by 50 s,
        // it would fall to the optimistic list, if interested.
        if (!id->AmChoking() &&
            (sinceUnchoke < reviewInterval_ || (id->FirstReviewPeriod && transferred > 0))) {
            nascentPeers_.Add(id);
        } else if (sinceUnchoke >= reviewInterval_ && transferred > 0) {
            candidatePeers_.Add(id);
            id->LastReviewUploadRate = uploadRate;
            id->LastReviewDownloadRate = downloadRate;
        } else if (downloading_) {
            if (id->IsInterested()) {
                if (id->AmChoking() && transferred > 0) {
                    // It sent us data while choked: judge it on what it gives.
                    candidatePeers_.Add(id);
                    id->LastReviewUploadRate = uploadRate;
                    // The current speed can lift a low average: 50 over the interval but 80 right
                    // now ranks the peer at 80.
                    id->LastReviewDownloadRate =
                        std::max(downloadRate, static_cast<double>(id->Monitor->DownloadSpeed()));
                } else {
                    // Also takes unchoked peers that moved nothing for a whole interval; they keep
                    // their slot only if the dealing gets this far down.
                    optimisticUnchokeCandidatePeers_.Add(id);
                }
            }
        } else if (id->IsInterested()) {
            optimisticUnchokeCandidatePeers_.Add(id);
        }

        // Moved forward only after the differences above are taken; the next review measures from
        // here.
        id->BytesUploadedAtLastReview = uploaded;
        id->BytesDownloadedAtLastReview = downloaded;
        if (sinceUnchoke >= reviewInterval_)
            id->FirstReviewPeriod = false;
    }

    const auto& mode = manager->Mode();
    SortLists(mode && mode->State() == Common::TorrentState::Seeding);

    const int uploadSlots = manager->Settings()->UploadSlots.load();
    const auto& nascent = nascentPeers_.Peers();
    const bool holdsOptimistic =
        optimisticPeer_ && std::any_of(nascent.begin(), nascent.end(),
                                       [this](const auto& id) { return id->Equals(*optimisticPeer_); });
    // While the last optimistic peer is nascent it competes for an ordinary slot, so none is held
    // back. Otherwise 4 slots become 3 dealt by rank and 1 optimistic. With 0 slots the count test
    // holds, so -1 is not passed on.
    if (nascentPeers_.Count() >= uploadSlots || holdsOptimistic) {
        AssignSlots(uploadSlots, unchokedCount);
    } else {
        AssignSlots(uploadSlots - 1, unchokedCount);
        // Has to follow AssignSlots: peers unchoked there are no longer choked and are passed
        // over. If nobody qualifies, the slot stays open and optimisticPeer_ keeps its earlier
        // value.
        if (auto optimistic = PickOptimisticPeer(optimisticUnchokeCandidatePeers_)) {
            Unchoke(optimistic);
            optimisticPeer_ = std::move(optimistic);
        }
    }

    // Whatever the slots did not reach is choked.
    while (nascentPeers_.HasMore()) {
        auto id = nascentPeers_.TakeNext();
        if (!id->AmChoking())
            Choke(id);
    }
    while (candidatePeers_.HasMore()) {
        auto id = candidatePeers_.TakeNext();
        if (!id->AmChoking())
            Choke(id);
    }
    while (optimisticUnchokeCandidatePeers_.HasMore()) {
        auto id = optimisticUnchokeCandidatePeers_.TakeNext();
        // The pick does not take its peer out of this list, so without the exemption the peer just
        // unchoked could be choked again at once.
        if (!id->AmChoking() && !(optimisticPeer_ && id->Equals(*optimisticPeer_)))
            Choke(id);
    }
    timeOfLastReview_ = now;
}

void ChokeReviewer::SortLists(bool seeding) {
    using Id = std::shared_ptr<PeerId>;
    // If nascent peers outnumber the slots, those unchoked longest ago lose theirs.
    auto& nascent = nascentPeers_.Peers();
    std::sort(nascent.begin(), nascent.end(),
              [](const Id& a, const Id& b) { return MoreRecentlyUnchoked(*a, *b); });

    auto& candidates = candidatePeers_.Peers();
    if (seeding) {
        std::sort(candidates.begin(), candidates.end(), [](const Id& a, const Id& b) {
            return HigherRate(a->LastReviewUploadRate, b->LastReviewUploadRate);
        });
    } else {
        // A peer we want data from goes ahead of a faster one we do not; the rate decides only
        // within each group.
        std::sort(candidates.begin(), candidates.end(), [](const Id& a, const Id& b) {
            if (a->AmInterested() != b->AmInterested())
                return a->AmInterested();
            return HigherRate(a->LastReviewDownloadRate, b->LastReviewDownloadRate);
        });
    }

    auto& optimistic = optimisticUnchokeCandidatePeers_.Peers();
    // Ranks by the monitor's totals, not by the bytes moved since the last review.
    std::sort(optimistic.begin(), optimistic.end(), [seeding](const Id& a, const Id& b) {
        const std::int64_t ta = seeding ? a->Monitor->DataBytesUploaded() : a->Monitor->DataBytesDownloaded();
        const std::int64_t tb = seeding ? b->Monitor->DataBytesUploaded() : b->Monitor->DataBytesDownloaded();
        if (ta != tb)
            return ta > tb;
        // Equal totals: never unchoked first, then the more recently unchoked.
        if (a->LastUnchoked.has_value() != b->LastUnchoked.has_value())
            return !a->LastUnchoked.has_value();
        // Here either both peers have a time or neither has, so testing a is enough before b is
        // read.
        return a->LastUnchoked && *a->LastUnchoked > *b->LastUnchoked;
    });
}

void ChokeReviewer::AssignSlots(int slots, int unchokedCount) {
    // Limits the turnover of one review: 4 slots with 4 peers unchoked give max(2, 0) = 2
    // newcomers, while 1 unchoked gives max(2, 3) = 3.
    int budget = std::max(slots / 2, slots - unchokedCount);
    while (slots > 0) {
        std::shared_ptr<PeerId> id;
        if (nascentPeers_.HasMore())
            id = nascentPeers_.TakeNext();
        else if (candidatePeers_.HasMore())
            id = candidatePeers_.TakeNext();
        else if (optimisticUnchokeCandidatePeers_.HasMore())
            id = optimisticUnchokeCandidatePeers_.TakeNext();
        else
            break;

        // A peer already unchoked uses a slot but no budget. A choked one met after the budget is
        // spent is passed over without using a slot, which leaves it for an unchoked peer further
        // down.
        if (!id->AmChoking()) {
            --slots;
        } else if (budget > 0) {
            Unchoke(id);
            --budget;
            --slots;
        }
    }
}

std::shared_ptr<PeerId> ChokeReviewer::PickOptimisticPeer(const PeerList& list) const {
    const auto now = Now();
    std::shared_ptr<PeerId> best;
    double bestScore = 0;
    for (const auto& id : list.Peers()) {
        if (!id->Connection || !id->AmChoking())
            continue;
        if (!id->LastUnchoked)
            return id;
        // Waiting runs from the last unchoke, not from the choke. A peer at 100 s that sent data
        // beats one at 180 s that did not, as the latter scores 90; on a tie the earlier in the
        // list stays.
        double score = Seconds(now - *id->LastUnchoked);
        if (id->Monitor->DataBytesDownloaded() == 0)
            score *= 0.5;
        if (!best || score > bestScore) {
            best = id;
            bestScore = score;
        }
    }
    return best;
}

void ChokeReviewer::Unchoke(const std::shared_ptr<PeerId>& id) {
    // A repeated call must not raise UploadingTo twice or queue a second message; Choke has the
    // mirrored guard.
    if (!id->AmChoking())
        return;
    id->SetAmChoking(false);
    if (auto manager = manager_.lock())
        manager->SetUploadingTo(manager->UploadingTo() + 1);
    SendPipeline::InsertFirst(id, std::make_shared<Messages::UnChokeMessage>());
    // These two fields restart the nascent period that ExecuteReview tests.
    id->LastUnchoked = Now();
    id->FirstReviewPeriod = true;
    Logger::Log(id->Connection.get(), std::string_view("Unchoking"));
}

void ChokeReviewer::Choke(const std::shared_ptr<PeerId>& id) {
    if (id->AmChoking())
        return;
    id->SetAmChoking(true);
    if (auto manager = manager_.lock())
        manager->SetUploadingTo(manager->UploadingTo() - 1);
    // Edited before the choke is put in front, so the choke goes ahead of the rejects still
    // queued. LastUnchoked is kept, since the optimistic pick measures from it.
    RejectQueuedPieces(*id);
    SendPipeline::InsertFirst(id, std::make_shared<Messages::ChokeMessage>());
    Logger::Log(id->Connection.get(), std::string_view("Choking"));
}

void ChokeReviewer::RejectQueuedPieces(PeerId& id) {
    const bool fast = id.SupportsFastPeer() && ClientEngine::SupportsFastPeer;
    // Each block not yet handed to the socket (queued, or taken into the next
    // send) is looked at once and keeps its place; a refused block is replaced
    // by its reject (or, without the fast extension, dropped).
    SendPipeline::EditUnsentBlocks(
        id,
        [&](const std::shared_ptr<Messages::PieceMessage>& piece) -> std::shared_ptr<Messages::PeerMessage> {
            if (fast && std::find(id.AmAllowedFastPieces.begin(), id.AmAllowedFastPieces.end(),
                                  piece->PieceIndex) != id.AmAllowedFastPieces.end())
                return piece;
            // Lowered for rejected and dropped blocks alike; a block that stays queued keeps its
            // count.
            --id.IsRequestingPiecesCount;
            if (fast)
                return std::make_shared<Messages::RejectRequestMessage>(*piece);
            return nullptr;
        });
}

} // namespace Kelvane::Client
