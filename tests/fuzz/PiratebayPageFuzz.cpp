// The table site's results page as the site (or whoever answers in its
// place) may serve it: the page gives rows or a FormatException, never
// another failure. A row's details link is empty or on the site's own host,
// its magnet link empty or a "magnet:?" link with a checked info hash, its
// size not negative and its date a real one.
#include "tests/fuzz/SearchFuzzSupport.hpp"

#include "platform/Exceptions.hpp"
#include "search/InfoHashText.hpp"
#include "search/PiratebaySearchProvider.hpp"

using namespace Kelvane;
using namespace Kelvane::SearchProviders;

HALVORN_FUZZ_TARGET(PiratebayPage) {
    static const SiteUrl site(PiratebaySearchProvider::DefaultBaseAddress);
    static const Clock now = Fuzz::FixedNow;
    const std::string page(reinterpret_cast<const char*>(data.data()), data.size());
    std::vector<TorrentSearchItem> items;
    try {
        items = PiratebaySearchProvider::ParsePage(page, site, now);
    } catch (const Platform::Exception&) {
        return;
    }
    for (const auto& item : items) {
        FUZZ_CHECK(item.DetailsPageUrl.empty() ||
                   Fuzz::IsOnHttpsSite(item.DetailsPageUrl, "thepiratebay.org"));
        FUZZ_CHECK(item.DetailsPageUrl.empty() || site.IsOnSite(item.DetailsPageUrl));
        if (!item.MagnetLink.empty()) {
            FUZZ_CHECK(item.MagnetLink.starts_with("magnet:?"));
            bool hashed = false;
            std::string_view query = std::string_view(item.MagnetLink).substr(8);
            while (!hashed) {
                const std::string_view parameter = query.substr(0, query.find('&'));
                if (parameter.size() >= 12 && Fuzz::SameText(parameter.substr(0, 12), "xt=urn:btih:")) {
                    FUZZ_CHECK(InfoHashText::Checked(parameter.substr(12)).has_value());
                    hashed = true;
                }
                if (parameter.size() == query.size())
                    break;
                query.remove_prefix(parameter.size() + 1);
            }
            FUZZ_CHECK(hashed);
        }
        FUZZ_CHECK(item.Size >= 0);
        const auto day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(item.PublishDate));
        FUZZ_CHECK(day.ok() && day.year() >= std::chrono::year(1) && day.year() <= std::chrono::year(9999));
    }
}
