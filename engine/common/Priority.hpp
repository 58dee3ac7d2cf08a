// Priority: how eagerly the piece picker fetches a file's pieces. The app sets
// it per file; DoNotDownload keeps a file's pieces out of the picker (and out of
// the test of whether a torrent is complete). The values are flags in rising
// order, so priorities compare as numbers.
#pragma once

#include <cstdint>

namespace Kelvane::Common {

enum class Priority : int32_t {
    DoNotDownload = 0,
    Lowest = 1,
    Low = 2,
    Normal = 4,
    High = 8,
    Highest = 16,
    Immediate = 32,
};

} // namespace Kelvane::Common
