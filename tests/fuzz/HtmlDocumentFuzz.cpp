// Search result pages, as the sites (or anyone between) send them. Reading
// never fails on markup, and on a UTF-8 page the DOM read with its long
// attribute values cut out first is the one the page gives as it stands (on
// other pages libxml2 2.9's switch to Latin-1 at the first bad sequence reads
// outside its buffer in some places, so two parses of one page may differ;
// the cut leaves those pages alone).
#include "tests/fuzz/FuzzTarget.hpp"

#include "platform/TextEncoding.hpp"
#include "search/HtmlDocument.hpp"

using Kelvane::SearchProviders::HtmlDocument;

HALVORN_FUZZ_TARGET(HtmlDocument) {
    const std::string_view page(reinterpret_cast<const char*>(data.data()), data.size());
    if (!Kelvane::Platform::TextEncoding::IsValidUtf8(page)) {
        (void)HtmlDocument::Parse(page);
        return;
    }
    const std::string fast = HtmlDocument::Parse(page, HtmlDocument::Reading::Fast).Outline();
    const std::string asIs = HtmlDocument::Parse(page, HtmlDocument::Reading::AsIs).Outline();
    FUZZ_CHECK(fast == asIs);
}
