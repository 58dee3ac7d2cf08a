// How one column of the results can be sorted on a site: the codes for its
// two directions (empty: not sortable that way) and the column's name.
#pragma once

#include <string>

namespace Kelvane::SearchProviders {

struct SortColumnSupport {
    std::string SortValue;        // first direction; empty: the column cannot be sorted
    std::string ReverseSortValue; // the other direction; empty: only one exists
    std::string ColumnName;       // "Title", "Seeds", "Peers", "Size" or "PublishDate"

    bool Sortable() const { return !SortValue.empty(); }
    bool operator==(const SortColumnSupport&) const = default;
};

} // namespace Kelvane::SearchProviders
