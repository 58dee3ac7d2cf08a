// MagnetLink: a parsed "magnet:" link (info hash, display name, trackers, web
// seeds), from which a torrent starts without its metainfo; the same class
// builds the link that the app shares for a torrent. Parsing follows what
// links in the wild contain: "xt" as hex or base32 btih (or sha1), repeated
// "tr", "dn", "as"; unknown parameters are ignored.
#pragma once

#include "engine/common/InfoHash.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kelvane::Common {

class MagnetLink {
public:
    // Decodes HTML character references (a link copied from a page), keeps the
    // result as the link text and parses it. Failures as Parse.
    explicit MagnetLink(std::string_view url);

    // The building form: "magnet:?xt=urn:btih:<hex>", then "&dn=<name>&tr=<url>"
    // for every tracker URL of every tier in order, then "&xc=HalvornSearch".
    // announceTiers is any range of tiers, each a range of URL texts.
    template <typename Tiers>
    MagnetLink(const std::string& name, const Common::InfoHash& infoHash, const Tiers& announceTiers)
        : infoHash_(infoHash), name_(name) {
        for (const auto& tier : announceTiers)
            for (const auto& url : tier)
                trackerUrls_.emplace_back(url);
        Build();
    }

    // The same as the parsing constructor. A link that does not start with
    // "magnet:?", a malformed parameter, a second "xt" or a hash of the wrong
    // length is a Platform::FormatException with the text of the fault; a
    // parameter name shorter than two characters, an "xt" value shorter than
    // nine and a hash text that is not hex or base32 are ArgumentExceptions.
    static MagnetLink Parse(std::string_view url) { return MagnetLink(url); }

    // Every "tr" in link order, URL-decoded.
    const std::vector<std::string>& TrackerUrls() const { return trackerUrls_; }
    // From "xt"; absent when the link has none.
    const std::optional<Common::InfoHash>& InfoHash() const { return infoHash_; }
    // From the last "dn", URL-decoded.
    const std::optional<std::string>& Name() const { return name_; }
    // Every "as" value, as written.
    const std::vector<std::string>& WebSeeds() const { return webSeeds_; }
    // Set by the app on links from its search results: the metainfo built for
    // the torrent then keeps its tracker order.
    bool PreserveAnnounceUrlsOrder() const { return preserveAnnounceUrlsOrder_; }
    void SetPreserveAnnounceUrlsOrder(bool value) { preserveAnnounceUrlsOrder_ = value; }

    const std::string& ToString() const { return text_; }

private:
    void ParseInto(std::string_view text);
    void Build();

    std::vector<std::string> trackerUrls_;
    std::optional<Common::InfoHash> infoHash_;
    std::optional<std::string> name_;
    std::vector<std::string> webSeeds_;
    bool preserveAnnounceUrlsOrder_ = false;
    std::string text_;
};

} // namespace Kelvane::Common
