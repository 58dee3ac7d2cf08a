// The tracker kind for "http://" and "https://" announce addresses: the
// announce is a GET of the address with the announce's query, sent through
// the process's shared HTTP service (no thread per request), and the answer
// a bencoded dictionary. The body is capped (MaxBodyBytes); "interval" and
// "min interval" below a minute count as a minute; compact and dictionary
// peer lists are both read, at most MaxPeers of them; a "failure reason"
// becomes the tracker's FailureReason and makes the announce unsuccessful.
//
// The answer is read on the I/O pool; only this tracker's fields are
// touched there before AnnounceComplete is raised.
#pragma once

#include "engine/client/tracker/Tracker.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Kelvane::Client::Tracker {

class HTTPTracker final : public Tracker {
public:
    static constexpr std::chrono::milliseconds RequestTimeout{10000};
    static constexpr std::size_t MaxBodyBytes = 1024 * 1024;
    static constexpr std::size_t MaxPeers = 1000;

    // The URI must have the "http" or "https" scheme (else ArgumentException "uri").
    static std::shared_ptr<HTTPTracker> Create(Platform::Uri uri);

    void Announce(const AnnounceRequest& request, std::shared_ptr<AnnounceTicket> ticket) override;

    // The announce address with the request's query.
    std::string CreateAnnounceUri(const AnnounceRequest& request) const;
    // Reads an answer's body into the tracker's fields and the peers; a body
    // that is not a bencoded dictionary, or a value that does not parse, is
    // an exception (the caller's InvalidResponse).
    std::vector<std::shared_ptr<Peer>> HandleAnnounce(std::span<const std::uint8_t> body);

    const std::string& Key() const { return key_; }
    std::optional<std::string> TrackerId() const;

    bool Equals(const HTTPTracker& other) const { return Uri() == other.Uri(); }

private:
    explicit HTTPTracker(Platform::Uri uri);
    void Finish(const std::shared_ptr<AnnounceTicket>& ticket, std::vector<std::shared_ptr<Peer>> peers);

    const std::string key_;
    mutable std::mutex mutex_;
    std::optional<std::string> trackerId_;
};

} // namespace Kelvane::Client::Tracker
