/*
 * Announces a torrent to a tracker over HTTP and turns the bencoded reply into tracker fields and
 * a peer list. Announce builds the address with CreateAnnounceUri and hands the request to the
 * shared HTTP service; the callback later classes the result, lets HandleAnnounce read a complete
 * body, and passes the peers to Finish. The stored failure reason decides the outcome, so it is
 * cleared before the reply is read and tested after. A tracker id from one reply is kept under a
 * mutex and sent with later announces.
 */
#include "engine/client/tracker/HTTPTracker.hpp"

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedList.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/bencoding/BEncodedString.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/runtime/ClientIdentity.hpp"
#include "engine/client/runtime/Logger.hpp"
#include "engine/client/tracker/UriHelper.hpp"
#include "engine/client/tracker/UriQueryBuilder.hpp"
#include "platform/Exceptions.hpp"
#include "platform/HttpService.hpp"
#include "platform/LogFailure.hpp"

#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <limits>

namespace Kelvane::Client::Tracker {

namespace {

constexpr const char* Unreachable = "The tracker could not be contacted";
constexpr const char* Invalid = "The tracker returned an invalid or incomplete response";

// The eight random bytes are returned already URL-encoded, so CreateAnnounceUri adds the key to
// the query as it is. RAND_bytes reports success with 1; on any other result this throws and no
// tracker is constructed.
std::string NewKey() {
    std::array<std::uint8_t, 8> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw Platform::InvalidOperationException("No random bytes for the tracker key");
    return UriHelper::UrlEncode(bytes);
}

// Null stands for a regular announce, and CreateAnnounceUri then leaves the event parameter out.
const char* EventName(TorrentEvent clientEvent) {
    switch (clientEvent) {
    case TorrentEvent::Started:
        return "started";
    case TorrentEvent::Stopped:
        return "stopped";
    case TorrentEvent::Completed:
        return "completed";
    case TorrentEvent::None:
        break;
    }
    return nullptr;
}

// A 32-bit count from a number or its text; anything else is an invalid answer.
std::int32_t Int32Of(const BEncoding::BEncodedValue& value) {
    std::int64_t number = 0;
    if (const auto* n = value.As<BEncoding::BEncodedNumber>()) {
        number = n->Number();
    } else if (const auto* s = value.As<BEncoding::BEncodedString>()) {
        const auto text = s->TextView();
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        // from_chars stops at the first character that does not fit, so the end must be checked
        // too: "12abc" parses as 12 but is refused. Empty text and values past 64 bits come back
        // as an error.
        if (error != std::errc() || end != text.data() + text.size())
            throw Platform::FormatException("not a number");
    } else {
        throw Platform::FormatException("not a number");
    }
    // The range is checked before the narrowing cast, so 2147483648 is refused rather than turning
    // negative.
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max())
        throw Platform::FormatException("out of range");
    return static_cast<std::int32_t>(number);
}

std::chrono::seconds IntervalOf(const BEncoding::BEncodedValue& value) {
    // An interval of 30 is raised to ShortestInterval, a minute, as are zero and negative values;
    // 1800 stays 1800.
    return std::max(std::chrono::seconds(Int32Of(value)), Tracker::ShortestInterval);
}

} // namespace

std::shared_ptr<HTTPTracker> HTTPTracker::Create(Platform::Uri uri) {
    if (uri.Scheme() != "http" && uri.Scheme() != "https")
        throw Platform::ArgumentException("An HTTP tracker needs an http:// or https:// address", "uri");
    // The constructor is private, so make_shared cannot call it. The object has to live in a
    // shared_ptr because Announce calls shared_from_this.
    return std::shared_ptr<HTTPTracker>(new HTTPTracker(std::move(uri)));
}

HTTPTracker::HTTPTracker(Platform::Uri uri) : Tracker(std::move(uri)), key_(NewKey()) {}

std::optional<std::string> HTTPTracker::TrackerId() const {
    std::lock_guard lock(mutex_);
    return trackerId_;
}

std::string HTTPTracker::CreateAnnounceUri(const AnnounceRequest& request) const {
    UriQueryBuilder query(Uri().ToString());
    query.Add("info_hash", UriHelper::UrlEncode(request.InfoHash.Bytes()))
        .Add("peer_id", UriHelper::UrlEncode(request.ClientPeerId))
        .Add("port", std::to_string(request.Port))
        .Add("uploaded", std::to_string(request.BytesUploaded))
        .Add("downloaded", std::to_string(request.BytesDownloaded))
        .Add("left", std::to_string(request.BytesLeft))
        .Add("compact", "1")
        .Add("numwant", "100");
    if (request.SupportsEncryption)
        query.Add("supportcrypto", "1");
    if (request.RequireEncryption)
        query.Add("requirecrypto", "1");
    // A key already present in the query wins over the one generated for this tracker object.
    if (!query.Contains("key"))
        query.Add("key", key_);
    if (request.ReportedAddress && !request.ReportedAddress->empty())
        query.Add("ip", UriHelper::UrlEncode(*request.ReportedAddress));
    if (const char* name = EventName(request.ClientEvent))
        query.Add("event", name);
    // TrackerId returns a copy taken under the lock, so a reply on the I/O pool may replace the
    // stored id while the query is being built.
    if (const auto id = TrackerId(); id && !id->empty())
        query.Add("trackerid", UriHelper::UrlEncode(*id));
    return query.ToString();
}

void HTTPTracker::Announce(const AnnounceRequest& request, std::shared_ptr<AnnounceTicket> ticket) {
    if (!ticket)
        throw Platform::ArgumentException(
            "The state object must be the same object as in the call to Announce", "state");
    Platform::HttpRequest http;
    http.UserAgent = ClientIdentity::ClientPrefix();
    http.MaxBodyBytes = MaxBodyBytes;
    http.ConnectTimeout = RequestTimeout;
    http.TotalTimeout = RequestTimeout;
    // The tracker hands out the address the announce came from: it must be
    // the one the engine listens on, or peers dial an address nobody answers.
    if (!request.LocalAddress.ToAsio().is_unspecified())
        http.LocalAddress = request.LocalAddress.ToString();
    // A failure here completes the announce on the caller's thread, before Announce returns, and
    // no HTTP request is begun.
    try {
        http.Url = CreateAnnounceUri(request);
    } catch (const std::exception& e) {
        SetStatus(TrackerState::Offline);
        SetFailureReason(std::string("Could not initiate announce request: ") + e.what());
        RaiseAnnounceComplete(ticket, false);
        return;
    }
    // The callback holds a strong reference to the tracker, which keeps it alive until the reply
    // has been handled.
    auto self = std::static_pointer_cast<HTTPTracker>(shared_from_this());
    Platform::HttpService::Shared().Begin(std::move(http), [self, ticket](Platform::HttpResponse response) {
        // The old texts go first: Finish takes any failure reason as a failed announce, so one
        // left from the last reply would fail this one too.
        self->SetFailureReason({});
        self->SetWarningMessage({});
        self->SetLastUpdated(std::chrono::system_clock::now());
        std::vector<std::shared_ptr<Peer>> peers;
        // Status 0 counts as unreachable even when the service reports no error.
        if (response.Error == Platform::HttpError::Timeout ||
            response.Error == Platform::HttpError::ConnectFailed ||
            response.Error == Platform::HttpError::Aborted || response.Status == 0) {
            self->SetStatus(TrackerState::Offline);
            self->SetFailureReason(Unreachable);
        } else if (response.Error != Platform::HttpError::None) {
            // Cut short (above all a body past the cap): not a usable answer.
            self->SetStatus(TrackerState::InvalidResponse);
            self->SetFailureReason(Invalid);
        } else {
            try {
                // If HandleAnnounce throws, peers is never assigned and stays empty, though fields
                // set from earlier keys keep their new values. A reply with a "failure reason" can
                // parse normally, so the status is Ok while Finish still reports failure.
                peers = self->HandleAnnounce(response.Body);
                self->SetStatus(TrackerState::Ok);
            } catch (...) {
                self->SetStatus(TrackerState::InvalidResponse);
                self->SetFailureReason(Invalid);
            }
        }
        self->Finish(ticket, std::move(peers));
    });
}

void HTTPTracker::Finish(const std::shared_ptr<AnnounceTicket>& ticket,
                         std::vector<std::shared_ptr<Peer>> peers) {
    // Unreachable, invalid and refused announces all arrive here as a non-empty failure reason.
    // Their peers are dropped, so handlers get an empty list.
    const bool successful = FailureReason().empty();
    RaiseAnnounceComplete(ticket, successful,
                          successful ? std::move(peers) : std::vector<std::shared_ptr<Peer>>{});
}

std::vector<std::shared_ptr<Peer>> HTTPTracker::HandleAnnounce(std::span<const std::uint8_t> body) {
    const auto dictionary = BEncoding::BEncodedValue::Decode<BEncoding::BEncodedDictionary>(body);
    std::vector<std::shared_ptr<Peer>> peers;
    for (const auto& [key, value] : *dictionary) {
        const auto name = key.TextView();
        if (name == "interval") {
            SetUpdateInterval(IntervalOf(*value));
        } else if (name == "min interval") {
            SetMinUpdateInterval(IntervalOf(*value));
        } else if (name == "complete") {
            SetComplete(Int32Of(*value));
        } else if (name == "incomplete") {
            SetIncomplete(Int32Of(*value));
        } else if (name == "downloaded") {
            SetDownloaded(Int32Of(*value));
        } else if (name == "failure reason") {
            SetFailureReason(value->ToString());
        } else if (name == "warning message") {
            SetWarningMessage(value->ToString());
        } else if (name == "tracker id") {
            std::lock_guard lock(mutex_);
            trackerId_ = value->ToString();
        } else if (name == "peers") {
            // Taking the smaller value first keeps the unsigned subtraction from wrapping. With no
            // peers yet, room is 1000, so at most 6000 bytes of a compact string are decoded.
            const std::size_t room = MaxPeers - std::min(MaxPeers, peers.size());
            if (const auto* compact = value->As<BEncoding::BEncodedString>()) {
                const auto bytes = compact->Bytes();
                auto decoded = Peer::DecodeCompact(bytes.first(std::min(bytes.size(), room * 6)));
                peers.insert(peers.end(), decoded.begin(), decoded.end());
            } else if (const auto* list = value->As<BEncoding::BEncodedList>()) {
                // Only the entries we keep are decoded: a list of 100,000
                // costs no more than a list of MaxPeers.
                BEncoding::BEncodedList kept;
                for (std::size_t i = 0; i < list->Count() && i < room; ++i)
                    kept.Add(list->At(i));
                auto decoded = Peer::Decode(kept);
                peers.insert(peers.end(), decoded.begin(), decoded.end());
            }
        } else {
            Logger::Log(nullptr, "HttpTracker - Unknown announce tag received: Key {0}  Value: {1}",
                        key.Text(), value->ToString());
        }
    }
    // When peers came but both counts are 0, the number of peers stands in for the incomplete
    // count: 50 peers give 50. Both getters read stored fields, so a non-zero value from an
    // earlier reply also prevents this.
    if (!peers.empty() && Incomplete() == 0 && Downloaded() == 0)
        SetIncomplete(static_cast<std::int32_t>(peers.size()));
    return peers;
}

} // namespace Kelvane::Client::Tracker
