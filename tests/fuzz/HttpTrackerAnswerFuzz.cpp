// An HTTP tracker's announce answer as any tracker may send it: the body
// either reads into the tracker's fields and at most MaxPeers peers or is an
// exception of the project's (the announce's InvalidResponse). The intervals
// never fall below the shortest one, and a tracker id the answer set goes
// back into the next announce's query encoded, so it cannot add parameters.
#include "tests/fuzz/FuzzTarget.hpp"

#include "engine/client/peers/Peer.hpp"
#include "engine/client/tracker/HTTPTracker.hpp"
#include "engine/client/tracker/UriHelper.hpp"
#include "platform/Exceptions.hpp"

using namespace Kelvane;
using Client::Tracker::HTTPTracker;

HALVORN_FUZZ_TARGET(HttpTrackerAnswer) {
    const auto tracker = HTTPTracker::Create(Platform::Uri::Parse("http://tracker.test/announce"));
    std::vector<std::shared_ptr<Client::Peer>> peers;
    try {
        peers = tracker->HandleAnnounce(data);
    } catch (const Platform::Exception&) {
        return;
    }
    FUZZ_CHECK(peers.size() <= HTTPTracker::MaxPeers);
    for (const auto& peer : peers) {
        FUZZ_CHECK(peer != nullptr);
        FUZZ_CHECK(peer->ConnectionUri.Port() >= 0 && peer->ConnectionUri.Port() <= 65535);
        FUZZ_CHECK(!peer->ConnectionUri.Host().empty());
    }
    FUZZ_CHECK(tracker->UpdateInterval() >= HTTPTracker::ShortestInterval);
    FUZZ_CHECK(tracker->MinUpdateInterval() >= HTTPTracker::ShortestInterval);
    (void)tracker->FailureReason();
    (void)tracker->WarningMessage();

    Client::Tracker::AnnounceRequest request;
    const auto uri = tracker->CreateAnnounceUri(request);
    if (const auto id = tracker->TrackerId(); id && !id->empty()) {
        const auto encoded = Client::Tracker::UriHelper::UrlEncode(*id);
        FUZZ_CHECK(encoded.find_first_of("&#?= ") == std::string::npos);
        FUZZ_CHECK(uri.ends_with("&trackerid=" + encoded));
    }
}
