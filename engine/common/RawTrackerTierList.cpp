/*
 * Presents a bencoded list of lists as tiers, sharing the stored lists instead of copying them. At
 * wraps the stored inner list in a view, and IndexOf and Remove recognise a tier by the address of
 * that list.
 */
#include "engine/common/RawTrackerTierList.hpp"

namespace Kelvane::Common {

using BEncoding::BEncodedList;

RawTrackerTierList::RawTrackerTierList() : list_(std::make_shared<BEncodedList>()) {}

RawTrackerTierList::RawTrackerTierList(std::shared_ptr<BEncodedList> list) : list_(std::move(list)) {
    if (!list_)
        throw Platform::ArgumentNullException("list");
}

RawTrackerTier RawTrackerTierList::At(size_t index) const {
    auto tier = list_->GetAs<BEncodedList>(index);
    if (!tier)
        throw Platform::InvalidOperationException("The announce tier at this index is not a list");
    return RawTrackerTier(std::move(tier));
}

int RawTrackerTierList::IndexOf(const RawTrackerTier& tier) const {
    const auto& items = list_->Items();
    // Pointers are compared, not URLs: a separately built tier with the same URLs gives -1.
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i] == tier.List())
            return static_cast<int>(i);
    return -1;
}

bool RawTrackerTierList::Remove(const RawTrackerTier& tier) {
    int index = IndexOf(tier);
    if (index < 0)
        return false;
    // The passed tier still shares ownership of its list, so it stays usable after the removal.
    list_->RemoveAt(static_cast<size_t>(index));
    return true;
}

} // namespace Kelvane::Common
