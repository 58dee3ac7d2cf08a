// Picks the tracker kind from an announce address's scheme: "udp" gives a
// UdpTracker, "http" and "https" an HTTPTracker. Filled once, on first use;
// Register adds a kind (a scheme already present is refused).
#pragma once

#include "platform/Uri.hpp"

#include <functional>
#include <memory>
#include <string>

namespace Kelvane::Client::Tracker {

class Tracker;

class TrackerRegistry {
public:
    using Factory = std::function<std::shared_ptr<Tracker>(const Platform::Uri& uri)>;

    // An empty scheme: ArgumentException "cannot be null or empty" naming
    // "protocol"; an empty factory: ArgumentNullException "trackerType"; a
    // scheme already registered: ArgumentException naming "protocol".
    static void Register(const std::string& protocol, Factory factory);
    // The tracker for the URI, or null for an unregistered scheme or a kind
    // that refused the address.
    static std::shared_ptr<Tracker> Create(const Platform::Uri& uri);
};

} // namespace Kelvane::Client::Tracker
