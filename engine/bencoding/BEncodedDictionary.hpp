// BEncodedDictionary: a bencoded dictionary ("d3:bar4:spam3:fooi42ee"). Keys
// are unique strings kept in raw byte order whatever the order of insertion,
// which is the order they are encoded in. Lookup takes a plain text key.
//
// Stored as a sorted vector of pairs: the dictionaries of the wire are small,
// arrive already sorted (an append each) and are read far more than changed.
#pragma once

#include "engine/bencoding/BEncodedString.hpp"

#include <initializer_list>
#include <utility>

namespace Kelvane::BEncoding {

class BEncodedDictionary final : public BEncodedValue {
public:
    static constexpr BEncodedKind StaticKind = BEncodedKind::Dictionary;
    using Value = std::shared_ptr<BEncodedValue>;
    using Pair = std::pair<BEncodedString, Value>;
    using const_iterator = std::vector<Pair>::const_iterator;

    BEncodedDictionary() = default;
    // Pairs given with a repeated key fail like Add.
    BEncodedDictionary(std::initializer_list<Pair> pairs);

    BEncodedKind Kind() const override { return StaticKind; }

    // Decodes a dictionary and hands back, in rawValue, the exact input bytes of
    // the value under key (empty when absent). A torrent's info hash is the
    // SHA-1 of its "info" value as written, whatever order its keys were in.
    static std::shared_ptr<BEncodedDictionary> DecodeWithRawValue(std::span<const uint8_t> data,
                                                                  std::string_view key,
                                                                  std::span<const uint8_t>& rawValue,
                                                                  bool strict = false);

    size_t Count() const { return pairs_.size(); }
    bool Empty() const { return pairs_.empty(); }

    // A null value is an ArgumentNullException naming "value"; a key already
    // present is an ArgumentException naming "key".
    void Add(BEncodedString key, Value value);
    // Adds or replaces.
    void Set(BEncodedString key, Value value);
    // The value under key; absent is a KeyNotFoundException.
    const Value& Get(std::string_view key) const;
    const Value& operator[](std::string_view key) const { return Get(key); }
    // The value under key, or null when absent.
    BEncodedValue* Find(std::string_view key) const;
    Value TryGetValue(std::string_view key) const;
    // The value under key as T, or null when absent or of another kind.
    template <typename T> std::shared_ptr<T> GetAs(std::string_view key) const {
        auto it = Lookup(key);
        if (it == pairs_.end() || it->second->Kind() != T::StaticKind)
            return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    bool ContainsKey(std::string_view key) const { return Lookup(key) != pairs_.end(); }
    // Key present and its value Equals the given one.
    bool Contains(std::string_view key, const BEncodedValue& value) const;
    bool Remove(std::string_view key);
    // Removes the pair only when the stored value Equals the given one.
    bool Remove(std::string_view key, const BEncodedValue& value);
    void Clear() { pairs_.clear(); }

    // In key order.
    std::vector<BEncodedString> Keys() const;
    std::vector<Value> Values() const;
    const std::vector<Pair>& Pairs() const { return pairs_; }
    const_iterator begin() const { return pairs_.begin(); }
    const_iterator end() const { return pairs_.end(); }

    size_t LengthInBytes() const override;
    // Same count, and every key of this one present in the other with an equal value.
    bool Equals(const BEncodedValue& other) const override;
    int32_t GetHashCode() const override;
    std::string ToString() const override { return EncodingAsText(); }

protected:
    void DecodeInternal(RawReader& reader) override;
    size_t EncodeInto(uint8_t* dst) const override;

private:
    const_iterator Lookup(std::string_view key) const;
    void DecodePairs(RawReader& reader, std::string_view rawKey, std::span<const uint8_t>* rawValue);

    std::vector<Pair> pairs_;
};

} // namespace Kelvane::BEncoding
