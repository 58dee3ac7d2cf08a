// One result row of a search. Every text here comes from a remote site: it is
// data, never markup, and whoever shows it shows it as plain text.
#pragma once

#include "search/DateTime.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace Kelvane::SearchProviders {

struct TorrentSearchItem {
    std::string Title; // the name the site shows (plain text)
    std::int32_t Seeds = 0;
    std::int32_t Peers = 0;
    std::int64_t Size = 0; // bytes
    DateTime PublishDate = MinDateTime();
    std::string InfoHash;       // 40 hex digits (or 32 base32) where the site shows one; checked
    std::string DetailsPageUrl; // absolute http(s) URL on the site's own host, or empty
    std::string PageUrl;        // a second copy of the details URL (one provider sets it)
    std::string MagnetLink;     // from the results page (one provider sets it); starts "magnet:?" or is empty
    std::vector<std::string> Trackers; // collected by DownloadAsync (plain text)
};

} // namespace Kelvane::SearchProviders
