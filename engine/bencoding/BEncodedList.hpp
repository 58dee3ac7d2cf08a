// BEncodedList: a bencoded list ("l4:spami42ee"), values in insertion order.
// Items are shared: the same value may sit in several containers. Null items
// are refused, so every stored item can be encoded.
#pragma once

#include "engine/bencoding/BEncodedValue.hpp"

#include <initializer_list>

namespace Kelvane::BEncoding {

class BEncodedList final : public BEncodedValue {
public:
    static constexpr BEncodedKind StaticKind = BEncodedKind::List;
    using Item = std::shared_ptr<BEncodedValue>;
    using const_iterator = std::vector<Item>::const_iterator;

    BEncodedList() = default;
    BEncodedList(std::initializer_list<Item> items);
    explicit BEncodedList(std::vector<Item> items);

    BEncodedKind Kind() const override { return StaticKind; }

    size_t Count() const { return items_.size(); }
    bool Empty() const { return items_.empty(); }
    // Index errors are ArgumentOutOfRangeException naming "index".
    const Item& operator[](size_t index) const { return At(index); }
    const Item& At(size_t index) const;
    void Set(size_t index, Item item);
    // The item at index as T, or null when it is another kind (index checked).
    template <typename T> std::shared_ptr<T> GetAs(size_t index) const {
        const Item& item = At(index);
        return item->Kind() == T::StaticKind ? std::static_pointer_cast<T>(item) : nullptr;
    }

    void Add(Item item);
    void Insert(size_t index, Item item);
    // By Equals; -1 when absent.
    int IndexOf(const BEncodedValue& value) const;
    bool Contains(const BEncodedValue& value) const { return IndexOf(value) >= 0; }
    // Removes the first equal item; false when there is none.
    bool Remove(const BEncodedValue& value);
    void RemoveAt(size_t index);
    void Clear() { items_.clear(); }
    void Reserve(size_t count) { items_.reserve(count); }

    const std::vector<Item>& Items() const { return items_; }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    size_t LengthInBytes() const override;
    // Same count and equal items in order.
    bool Equals(const BEncodedValue& other) const override;
    int32_t GetHashCode() const override;
    std::string ToString() const override { return EncodingAsText(); }

protected:
    void DecodeInternal(RawReader& reader) override;
    size_t EncodeInto(uint8_t* dst) const override;

private:
    std::vector<Item> items_;
};

} // namespace Kelvane::BEncoding
