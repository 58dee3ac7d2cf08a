// RawTrackerTier: one announce tier of a torrent, the tracker URLs that are
// tried in turn, viewed as texts over the bencoded list that stores them. The
// view aliases the list: a change through it is a change of the metainfo's
// "announce-list" entry, and the list can be handed to the encoder as it is.
#pragma once

#include "engine/common/IndexIterator.hpp"

#include "engine/bencoding/BEncodedList.hpp"

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Kelvane::Common {

class RawTrackerTier {
public:
    // A new, empty tier.
    RawTrackerTier();
    // A view over an existing list; null is an ArgumentNullException naming "list".
    explicit RawTrackerTier(std::shared_ptr<BEncoding::BEncodedList> list);

    size_t Count() const { return list_->Count(); }
    bool Empty() const { return list_->Empty(); }

    // The URL at index as text. Index errors are ArgumentOutOfRangeException.
    std::string At(size_t index) const;
    std::string operator[](size_t index) const { return At(index); }
    void Set(size_t index, std::string_view url);
    void Add(std::string_view url);
    void Insert(size_t index, std::string_view url);
    void RemoveAt(size_t index) { list_->RemoveAt(index); }
    void Clear() { list_->Clear(); }

    // These compare the stored bytes with the URL's.
    int IndexOf(std::string_view url) const;
    bool Contains(std::string_view url) const { return IndexOf(url) >= 0; }
    bool Remove(std::string_view url);

    std::vector<std::string> ToVector() const;

    // The list this view stands for.
    const std::shared_ptr<BEncoding::BEncodedList>& List() const { return list_; }

    // Enumerates the URLs in order, as texts.
    using const_iterator = IndexIterator<RawTrackerTier, &RawTrackerTier::At, size_t>;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, Count()}; }

private:
    std::shared_ptr<BEncoding::BEncodedList> list_;
};

} // namespace Kelvane::Common
