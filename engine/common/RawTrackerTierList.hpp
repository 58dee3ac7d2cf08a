// RawTrackerTierList: a torrent's announce tiers, in the order they are tried,
// viewed over the bencoded list of lists that stores them. Reading a tier
// gives a RawTrackerTier aliasing the stored list, so a change through it is
// kept; tiers are found and removed by identity of their list.
#pragma once

#include "engine/common/IndexIterator.hpp"

#include "engine/common/RawTrackerTier.hpp"

namespace Kelvane::Common {

class RawTrackerTierList {
public:
    // A new, empty list of tiers.
    RawTrackerTierList();
    // A view over an existing list; null is an ArgumentNullException naming "list".
    explicit RawTrackerTierList(std::shared_ptr<BEncoding::BEncodedList> list);

    size_t Count() const { return list_->Count(); }
    bool Empty() const { return list_->Empty(); }

    // The tier at index. Index errors are ArgumentOutOfRangeException; an item
    // that is not a list (only possible in a list made elsewhere) is an
    // InvalidOperationException.
    RawTrackerTier At(size_t index) const;
    RawTrackerTier operator[](size_t index) const { return At(index); }
    void Set(size_t index, const RawTrackerTier& tier) { list_->Set(index, tier.List()); }
    void Add(const RawTrackerTier& tier) { list_->Add(tier.List()); }
    void Insert(size_t index, const RawTrackerTier& tier) { list_->Insert(index, tier.List()); }
    void RemoveAt(size_t index) { list_->RemoveAt(index); }
    void Clear() { list_->Clear(); }

    int IndexOf(const RawTrackerTier& tier) const;
    bool Contains(const RawTrackerTier& tier) const { return IndexOf(tier) >= 0; }
    bool Remove(const RawTrackerTier& tier);

    const std::shared_ptr<BEncoding::BEncodedList>& List() const { return list_; }

    using const_iterator = IndexIterator<RawTrackerTierList, &RawTrackerTierList::At, size_t>;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, Count()}; }

private:
    std::shared_ptr<BEncoding::BEncodedList> list_;
};

} // namespace Kelvane::Common
