/*
 * Holds shared values in a vector and reads and writes them in bencoded form. The constructors and
 * changing methods refuse null items through CheckItem, and decoding adds only values that were
 * really created, so the other methods dereference items unchecked. Measuring, comparing, hashing
 * and encoding pass the work on to the items, which may be containers themselves.
 */
#include "engine/bencoding/BEncodedList.hpp"

namespace Kelvane::BEncoding {

namespace {

void CheckItem(const BEncodedList::Item& item) {
    if (!item)
        throw Platform::ArgumentNullException("item");
}

} // namespace

BEncodedList::BEncodedList(std::initializer_list<Item> items) : BEncodedList(std::vector<Item>(items)) {}

// Takes over the vector first and checks it afterwards; one null item makes the whole construction
// fail.
BEncodedList::BEncodedList(std::vector<Item> items) : items_(std::move(items)) {
    for (const auto& item : items_)
        CheckItem(item);
}

const BEncodedList::Item& BEncodedList::At(size_t index) const {
    if (index >= items_.size())
        throw Platform::ArgumentOutOfRangeException("index");
    return items_[index];
}

void BEncodedList::Set(size_t index, Item item) {
    // Both checks come before the assignment, so a refused call leaves the list as it was. A null
    // item is reported ahead of a bad index.
    CheckItem(item);
    if (index >= items_.size())
        throw Platform::ArgumentOutOfRangeException("index");
    items_[index] = std::move(item);
}

void BEncodedList::Add(Item item) {
    CheckItem(item);
    items_.push_back(std::move(item));
}

void BEncodedList::Insert(size_t index, Item item) {
    CheckItem(item);
    // An index equal to the count is allowed and appends, unlike in Set and RemoveAt.
    if (index > items_.size())
        throw Platform::ArgumentOutOfRangeException("index");
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
}

int BEncodedList::IndexOf(const BEncodedValue& value) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i]->Equals(value))
            return static_cast<int>(i);
    return -1;
}

bool BEncodedList::Remove(const BEncodedValue& value) {
    const int index = IndexOf(value);
    if (index < 0)
        return false;
    items_.erase(items_.begin() + index);
    return true;
}

void BEncodedList::RemoveAt(size_t index) {
    if (index >= items_.size())
        throw Platform::ArgumentOutOfRangeException("index");
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

size_t BEncodedList::LengthInBytes() const {
    // Two bytes for 'l' and 'e'. For l4:spami42ee that is 2 + 6 + 4 = 12.
    size_t length = 2;
    for (const auto& item : items_)
        length += item->LengthInBytes();
    return length;
}

bool BEncodedList::Equals(const BEncodedValue& other) const {
    const auto* list = other.As<BEncodedList>();
    if (list == nullptr || list->items_.size() != items_.size())
        return false;
    for (size_t i = 0; i < items_.size(); ++i)
        if (!items_[i]->Equals(*list->items_[i]))
            return false;
    return true;
}

// XOR ignores order, so lists of 1, 2 and of 2, 1 both hash to 3 though Equals tells them apart.
int32_t BEncodedList::GetHashCode() const {
    int32_t hash = 0;
    for (const auto& item : items_)
        hash ^= item->GetHashCode();
    return hash;
}

void BEncodedList::DecodeInternal(RawReader& reader) {
    if (reader.ReadByte() != 'l')
        throw BEncodingException("Invalid data found. Aborting");
    RawReader::DepthGuard depth(reader);
    // Stops at 'e' or at the end of input (-1); the read after the loop accepts only 'e', so a
    // truncated list fails.
    for (int next = reader.PeekByte(); next != -1 && next != 'e'; next = reader.PeekByte())
        items_.push_back(BEncodedValue::Decode(reader));
    if (reader.ReadByte() != 'e')
        throw BEncodingException("Invalid data found. Aborting");
}

size_t BEncodedList::EncodeInto(uint8_t* dst) const {
    uint8_t* out = dst;
    *out++ = 'l';
    for (const auto& item : items_)
        out += EncodeChild(*item, out);
    *out++ = 'e';
    return static_cast<size_t>(out - dst);
}

} // namespace Kelvane::BEncoding
