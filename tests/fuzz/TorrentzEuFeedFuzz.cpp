// The first torrentz-style site's feed as whoever answers for it may serve
// it: rows or a FormatException, never another failure. Every row has an
// info hash that passes the check (40 hex digits or 32 base32 characters),
// a details page on the site's own host and a size that is not negative.
#include "tests/fuzz/SearchFuzzSupport.hpp"

#include "platform/Exceptions.hpp"
#include "search/InfoHashText.hpp"
#include "search/TorrentzEuSearchProvider.hpp"

using namespace Kelvane;
using namespace Kelvane::SearchProviders;

HALVORN_FUZZ_TARGET(TorrentzEuFeed) {
    static const SiteUrl site(TorrentzEuSearchProvider::DefaultBaseAddress);
    const std::string feed(reinterpret_cast<const char*>(data.data()), data.size());
    std::vector<TorrentSearchItem> items;
    try {
        items = TorrentzEuSearchProvider::ParseFeed(feed, site);
    } catch (const Platform::Exception&) {
        return;
    }
    for (const auto& item : items) {
        FUZZ_CHECK(Fuzz::IsOnHttpsSite(item.DetailsPageUrl, "torrentz.eu"));
        FUZZ_CHECK(site.IsOnSite(item.DetailsPageUrl));
        FUZZ_CHECK(InfoHashText::Checked(item.InfoHash) == item.InfoHash);
        FUZZ_CHECK(item.InfoHash.size() == 40 || item.InfoHash.size() == 32);
        FUZZ_CHECK(item.Size >= 0);
    }
}
