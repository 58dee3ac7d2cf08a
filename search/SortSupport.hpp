// The sortable columns of a site's results. A new SortSupport sorts nothing;
// a provider fills in the columns its site can sort.
#pragma once

#include "search/SortColumnSupport.hpp"

namespace Kelvane::SearchProviders {

struct SortSupport {
    SortColumnSupport Title{"", "", "Title"};
    SortColumnSupport Seeds{"", "", "Seeds"};
    SortColumnSupport Peers{"", "", "Peers"};
    SortColumnSupport Size{"", "", "Size"};
    SortColumnSupport PublishDate{"", "", "PublishDate"};

    bool operator==(const SortSupport&) const = default;
};

} // namespace Kelvane::SearchProviders
