// RawTrackerTierList: a torrent's announce tiers, in the order they are tried,
// viewed over the bencoded list of lists that stores them. Reading a tier
// gives a RawTrackerTier aliasing the stored list, so a change through it is
// kept; tiers are found and removed by identity of their list.
#pragma once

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

    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = RawTrackerTier;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = RawTrackerTier;
        const_iterator() = default;
        const_iterator(const RawTrackerTierList* tiers, size_t index) : tiers_(tiers), index_(index) {}
        RawTrackerTier operator*() const { return tiers_->At(index_); }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            auto copy = *this;
            ++index_;
            return copy;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }

    private:
        const RawTrackerTierList* tiers_ = nullptr;
        size_t index_ = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, Count()}; }

private:
    std::shared_ptr<BEncoding::BEncodedList> list_;
};

} // namespace Kelvane::Common
