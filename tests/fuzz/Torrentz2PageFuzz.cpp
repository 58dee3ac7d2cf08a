// The second torrentz-style site's results page as whoever answers for it may
// serve it: rows or a FormatException, never another failure. Every row's
// details page is on the site's own host, its info hash empty or 40 hex
// digits, its size not negative.
#include "tests/fuzz/SearchFuzzSupport.hpp"

#include "platform/Exceptions.hpp"
#include "search/Torrentz2SearchProvider.hpp"

using namespace Kelvane;
using namespace Kelvane::SearchProviders;

HALVORN_FUZZ_TARGET(Torrentz2Page) {
    static const SiteUrl site(Torrentz2SearchProvider::DefaultBaseAddress);
    const std::string page(reinterpret_cast<const char*>(data.data()), data.size());
    std::vector<TorrentSearchItem> items;
    try {
        items = Torrentz2SearchProvider::ParsePage(page, site);
    } catch (const Platform::Exception&) {
        return;
    }
    for (const auto& item : items) {
        FUZZ_CHECK(Fuzz::IsOnHttpsSite(item.DetailsPageUrl, "torrentz2.eu"));
        FUZZ_CHECK(site.IsOnSite(item.DetailsPageUrl));
        FUZZ_CHECK(item.PageUrl == item.DetailsPageUrl);
        FUZZ_CHECK(item.InfoHash.empty() || Fuzz::IsHex(item.InfoHash, 40));
        FUZZ_CHECK(item.Size >= 0);
    }
}
