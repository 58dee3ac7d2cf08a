// A torrentz-style details page as whoever answers for the site may serve it,
// read the way of each of the two sites: the page gives a magnet link, the
// site's error or an exception of the project's. A link carries the row's own info hash,
// and its name and trackers, whatever the page held, decode back to texts
// that build the very same link: nothing on a page adds a parameter. The
// input's first line is the row's title, the rest the page.
#include "tests/fuzz/FuzzTarget.hpp"

#include "engine/common/MagnetLink.hpp"
#include "platform/Exceptions.hpp"
#include "search/Torrentz2SearchProvider.hpp"
#include "search/TorrentzEuSearchProvider.hpp"

using namespace Kelvane;
using namespace Kelvane::SearchProviders;

namespace {

constexpr const char* Hash = "0123456789abcdef0123456789abcdef01234567";

void Read(const std::string& page, const std::string& title, TorrentzStyleProvider::TrackerFinder finder) {
    TorrentSearchItem item;
    item.InfoHash = Hash;
    item.Title = title;
    DownloadResponsePtr response;
    try {
        response = TorrentzStyleProvider::ReadDetailsPage(page, item, "example.org", finder);
    } catch (const Platform::Exception&) {
        return;
    }
    FUZZ_CHECK(response != nullptr);
    if (!response->IsMagnetLink())
        return;
    const auto& link = static_cast<const DownloadResponse::MagnetLink&>(*response).Item();
    FUZZ_CHECK(link.starts_with(std::string("magnet:?xt=urn:btih:") + Hash));
    FUZZ_CHECK(link.ends_with("&xc=HalvornSearch"));
    const auto magnet = Common::MagnetLink::Parse(link);
    FUZZ_CHECK(magnet.InfoHash() && *magnet.InfoHash() == Common::InfoHash::FromHex(Hash));
    if (!magnet.TrackerUrls().empty())
        FUZZ_CHECK(magnet.Name() == title);
    FUZZ_CHECK(TorrentzStyleProvider::BuildMagnetLink(Hash, title, magnet.TrackerUrls()) == link);
}

} // namespace

HALVORN_FUZZ_TARGET(TorrentzDetailsPage) {
    const auto [title, page] = Fuzz::SplitFirstLine(data);
    Read(page, title, &Torrentz2SearchProvider::FindTrackers);
    Read(page, title, &TorrentzEuSearchProvider::FindTrackers);
}
