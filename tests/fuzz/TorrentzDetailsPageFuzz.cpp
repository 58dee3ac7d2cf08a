// A torrentz-style details page as whoever answers for the site may serve it,
// read the way of each of the two sites: the page gives a magnet link, the
// site's error or an exception of the project's. A link carries the row's
// own info hash, and its name and trackers, whatever the page held, decode
// back to texts that build the very same link: nothing on a page adds a
// parameter. (Texts that are not UTF-8 decode made valid, as any link's
// do.) The input's first line is the row's title, the rest the page.
#include "tests/fuzz/FuzzTarget.hpp"

#include "engine/common/MagnetLink.hpp"
#include "platform/Exceptions.hpp"
#include "platform/TextEncoding.hpp"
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
    // A name that is not UTF-8 is shown made valid, as every link's is.
    if (!magnet.TrackerUrls().empty())
        FUZZ_CHECK(magnet.Name() == Platform::TextEncoding::ToValidUtf8(title));
    // Its parameters are the hash, a name and a tracker per tracker, and the
    // mark, each value percent-encoded: nothing else.
    std::vector<std::string_view> parameters;
    for (std::string_view rest = std::string_view(link).substr(8);;) {
        parameters.push_back(rest.substr(0, rest.find('&')));
        if (parameters.back().size() == rest.size())
            break;
        rest.remove_prefix(parameters.back().size() + 1);
    }
    FUZZ_CHECK(parameters.size() == 2 + 2 * magnet.TrackerUrls().size());
    for (std::size_t i = 1; i + 1 < parameters.size(); ++i) {
        FUZZ_CHECK(parameters[i].starts_with(i % 2 == 1 ? "dn=" : "tr="));
        FUZZ_CHECK(
            parameters[i].substr(3).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                      "0123456789-._~%") == std::string_view::npos);
    }
    // Tracker texts that are UTF-8 decode to themselves and build the same
    // link; one that is not decodes with U+FFFD in place of its bad bytes.
    const bool replaced =
        std::any_of(magnet.TrackerUrls().begin(), magnet.TrackerUrls().end(),
                    [](const std::string& url) { return url.find("\xEF\xBF\xBD") != std::string::npos; });
    if (!replaced)
        FUZZ_CHECK(TorrentzStyleProvider::BuildMagnetLink(Hash, title, magnet.TrackerUrls()) == link);
}

} // namespace

HALVORN_FUZZ_TARGET(TorrentzDetailsPage) {
    const auto [title, page] = Fuzz::SplitFirstLine(data);
    Read(page, title, &Torrentz2SearchProvider::FindTrackers);
    Read(page, title, &TorrentzEuSearchProvider::FindTrackers);
}
