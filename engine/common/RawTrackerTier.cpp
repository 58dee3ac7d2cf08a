/*
 * Reads and edits one tier's URLs directly in a shared bencoded list, keeping no copy of its own.
 * Writes wrap the text in a new BEncodedString; reads turn the stored item back into text. Copies
 * of a tier share the list, so an edit through one shows in the others.
 */
#include "engine/common/RawTrackerTier.hpp"

#include "engine/bencoding/BEncodedString.hpp"

namespace Kelvane::Common {

using BEncoding::BEncodedList;
using BEncoding::BEncodedString;

RawTrackerTier::RawTrackerTier() : list_(std::make_shared<BEncodedList>()) {}

RawTrackerTier::RawTrackerTier(std::shared_ptr<BEncodedList> list) : list_(std::move(list)) {
    if (!list_)
        throw Platform::ArgumentNullException("list");
}

std::string RawTrackerTier::At(size_t index) const {
    // A list read from a file may hold other kinds; their text form is what
    // the loader would have taken from them too.
    return list_->At(index)->ToString();
}

void RawTrackerTier::Set(size_t index, std::string_view url) {
    list_->Set(index, std::make_shared<BEncodedString>(url));
}

void RawTrackerTier::Add(std::string_view url) {
    list_->Add(std::make_shared<BEncodedString>(url));
}

void RawTrackerTier::Insert(size_t index, std::string_view url) {
    list_->Insert(index, std::make_shared<BEncodedString>(url));
}

int RawTrackerTier::IndexOf(std::string_view url) const {
    const auto& items = list_->Items();
    for (size_t i = 0; i < items.size(); ++i) {
        // Items of another kind are skipped, so the text At gives for one is not matched here.
        const auto* text = items[i]->As<BEncodedString>();
        if (text != nullptr && text->TextView() == url)
            return static_cast<int>(i);
    }
    return -1;
}

bool RawTrackerTier::Remove(std::string_view url) {
    int index = IndexOf(url);
    if (index < 0)
        return false;
    // Takes out the first match; a duplicate further on stays.
    list_->RemoveAt(static_cast<size_t>(index));
    return true;
}

std::vector<std::string> RawTrackerTier::ToVector() const {
    std::vector<std::string> urls;
    urls.reserve(Count());
    // Each url is a fresh text made by At, so moving from it leaves the list as it was.
    for (auto url : *this)
        urls.push_back(std::move(url));
    return urls;
}

} // namespace Kelvane::Common
