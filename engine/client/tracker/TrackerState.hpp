// How a tracker answered its last announce, as the trackers page shows it.
#pragma once

#include <cstdint>

namespace Kelvane::Client::Tracker {

enum class TrackerState : std::int32_t {
    Unknown = 0,
    Ok = 1,
    Offline = 2,
    InvalidResponse = 3,
};

} // namespace Kelvane::Client::Tracker
