// The iterator of a container that is read by index (a bit field, tracker
// tiers): it holds the container and an index, and reads the element through
// the given member function when dereferenced, so it yields values.
#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

namespace Kelvane::Common {

template <typename Owner, auto Read, typename Index, typename Category = std::input_iterator_tag>
class IndexIterator {
public:
    using iterator_category = Category;
    using value_type = std::remove_cvref_t<decltype((std::declval<const Owner&>().*Read)(Index{}))>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    IndexIterator() = default;
    IndexIterator(const Owner* owner, Index index) : owner_(owner), index_(index) {}

    value_type operator*() const { return (owner_->*Read)(index_); }
    IndexIterator& operator++() {
        ++index_;
        return *this;
    }
    IndexIterator operator++(int) {
        auto copy = *this;
        ++index_;
        return copy;
    }
    bool operator==(const IndexIterator& other) const { return index_ == other.index_; }

private:
    const Owner* owner_ = nullptr;
    Index index_ = 0;
};

} // namespace Kelvane::Common
