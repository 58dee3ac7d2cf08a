// Search result pages, as the sites (or anyone between) send them. Reading
// never fails on markup, and the DOM read with its long attribute values cut
// out first is the one the page gives as it stands.
#include "tests/fuzz/FuzzTarget.hpp"

#include "search/HtmlDocument.hpp"

using Kelvane::SearchProviders::HtmlDocument;

HALVORN_FUZZ_TARGET(HtmlDocument) {
    const std::string_view page(reinterpret_cast<const char*>(data.data()), data.size());
    const std::string fast = HtmlDocument::Parse(page, HtmlDocument::Reading::Fast).Outline();
    const std::string asIs = HtmlDocument::Parse(page, HtmlDocument::Reading::AsIs).Outline();
    FUZZ_CHECK(fast == asIs);
}
