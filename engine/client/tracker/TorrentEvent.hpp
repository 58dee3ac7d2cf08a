// The event an announce tells a tracker: a start, a stop, a finished download,
// or nothing (a regular re-announce).
#pragma once

#include <cstdint>

namespace Kelvane::Client::Tracker {

enum class TorrentEvent : std::int32_t {
    None = 0,
    Started = 1,
    Stopped = 2,
    Completed = 3,
};

} // namespace Kelvane::Client::Tracker
