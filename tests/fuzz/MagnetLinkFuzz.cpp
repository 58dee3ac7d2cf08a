// "magnet:" links as pasted, clicked or scraped from pages. A link that parses
// is built again from its parts; that link parses to the same hash, name and
// trackers.
#include "tests/fuzz/FuzzTarget.hpp"

#include "engine/common/MagnetLink.hpp"
#include "platform/Exceptions.hpp"

using namespace Kelvane::Common;

HALVORN_FUZZ_TARGET(MagnetLink) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    std::optional<MagnetLink> link;
    try {
        link.emplace(text);
    } catch (const Kelvane::Platform::Exception&) {
        return;
    }
    (void)link->ToString();
    if (!link->InfoHash())
        return;
    const std::vector<std::vector<std::string>> tiers{link->TrackerUrls()};
    const MagnetLink built(link->Name().value_or(""), *link->InfoHash(), tiers);
    const MagnetLink parsed(built.ToString());
    FUZZ_CHECK(parsed.InfoHash() == link->InfoHash());
    FUZZ_CHECK(parsed.TrackerUrls() == link->TrackerUrls());
    if (!link->TrackerUrls().empty())
        FUZZ_CHECK(parsed.Name().value_or("") == link->Name().value_or(""));
}
