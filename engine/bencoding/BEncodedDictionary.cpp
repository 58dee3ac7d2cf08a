/*
 * Keeps key and value pairs in one vector sorted by raw key bytes, and reads and writes them in
 * bencoded form. Lookup, comparison and encoding rely on that order and on unique keys: Add and
 * Set insert at the sorted place, while decoding appends first and restores the order before it
 * returns. Stored values must not be null, since comparing, measuring and encoding dereference
 * them without a check. Both ways of decoding end in DecodePairs, which can also record where one
 * chosen value lay in the input.
 */
#include "engine/bencoding/BEncodedDictionary.hpp"

#include "platform/TextEncoding.hpp"

#include <algorithm>

namespace Kelvane::BEncoding {

namespace {

// A key quoted in a message, cut short: keys come from the input.
std::string KeyForMessage(const BEncodedString& key) {
    constexpr size_t Shown = 64;
    std::string text = key.Text();
    if (text.size() > Shown) {
        // The cut counts bytes and may fall inside a multi-byte character, so the text is made
        // valid again before the dots are added.
        text.resize(Shown);
        text = Platform::TextEncoding::ToValidUtf8(text) + "...";
    }
    return text;
}

[[noreturn]] void ThrowDuplicateKey(const BEncodedString& key) {
    throw DuplicateKeyException("Invalid BEncodedDictionary. The key '" + KeyForMessage(key) +
                                "' appears more than once");
}

} // namespace

BEncodedDictionary::BEncodedDictionary(std::initializer_list<Pair> pairs) {
    for (const auto& pair : pairs)
        Add(pair.first, pair.second);
}

std::shared_ptr<BEncodedDictionary> BEncodedDictionary::DecodeWithRawValue(std::span<const uint8_t> data,
                                                                           std::string_view key,
                                                                           std::span<const uint8_t>& rawValue,
                                                                           bool strict) {
    // Cleared first because DecodePairs records a value only while this span is still empty.
    rawValue = {};
    RawReader reader(data, strict);
    if (reader.PeekByte() != 'd') {
        // Let the ordinary dispatch give its usual error for what is there.
        if (BEncodedValue::Decode(reader)->Kind() != StaticKind)
            throw BEncodingException("Invalid data found. The value is not of the expected type");
    }
    auto dictionary = std::make_shared<BEncodedDictionary>();
    dictionary->DecodePairs(reader, key, &rawValue);
    return dictionary;
}

// Binary search for the first key not less than the one asked for, then a check that it is the
// same key. With keys "bar" and "foo", a search for "baz" lands on "foo", which differs, so the
// result is end().
BEncodedDictionary::const_iterator BEncodedDictionary::Lookup(std::string_view key) const {
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), key, [](const Pair& pair, std::string_view k) {
        return BEncodedString::Compare(pair.first.TextView(), k) < 0;
    });
    if (it != pairs_.end() && it->first.TextView() == key)
        return it;
    return pairs_.end();
}

void BEncodedDictionary::Add(BEncodedString key, Value value) {
    if (!value)
        throw Platform::ArgumentNullException("value");
    // Finds either the same key or the one place where inserting keeps the vector sorted.
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), key,
                               [](const Pair& pair, const BEncodedString& k) { return pair.first < k; });
    if (it != pairs_.end() && it->first == key)
        throw Platform::ArgumentException("An item with the same key has already been added.", "key");
    pairs_.emplace(it, std::move(key), std::move(value));
}

void BEncodedDictionary::Set(BEncodedString key, Value value) {
    if (!value)
        throw Platform::ArgumentNullException("value");
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), key,
                               [](const Pair& pair, const BEncodedString& k) { return pair.first < k; });
    if (it != pairs_.end() && it->first == key)
        it->second = std::move(value);
    else
        pairs_.emplace(it, std::move(key), std::move(value));
}

// The reference is to the slot in the vector, so adding or removing pairs can leave it dangling.
const BEncodedDictionary::Value& BEncodedDictionary::Get(std::string_view key) const {
    auto it = Lookup(key);
    if (it == pairs_.end())
        throw KeyNotFoundException("The given key '" + KeyForMessage(BEncodedString(key)) +
                                   "' was not present in the dictionary.");
    return it->second;
}

// The pointer does not share ownership. TryGetValue does, for callers that keep the value after
// its pair is removed or replaced.
BEncodedValue* BEncodedDictionary::Find(std::string_view key) const {
    auto it = Lookup(key);
    return it == pairs_.end() ? nullptr : it->second.get();
}

BEncodedDictionary::Value BEncodedDictionary::TryGetValue(std::string_view key) const {
    auto it = Lookup(key);
    return it == pairs_.end() ? nullptr : it->second;
}

bool BEncodedDictionary::Contains(std::string_view key, const BEncodedValue& value) const {
    auto it = Lookup(key);
    return it != pairs_.end() && it->second->Equals(value);
}

bool BEncodedDictionary::Remove(std::string_view key) {
    auto it = Lookup(key);
    if (it == pairs_.end())
        return false;
    pairs_.erase(it);
    return true;
}

bool BEncodedDictionary::Remove(std::string_view key, const BEncodedValue& value) {
    auto it = Lookup(key);
    if (it == pairs_.end() || !it->second->Equals(value))
        return false;
    pairs_.erase(it);
    return true;
}

std::vector<BEncodedString> BEncodedDictionary::Keys() const {
    std::vector<BEncodedString> keys;
    keys.reserve(pairs_.size());
    for (const auto& pair : pairs_)
        keys.push_back(pair.first);
    return keys;
}

std::vector<BEncodedDictionary::Value> BEncodedDictionary::Values() const {
    std::vector<Value> values;
    values.reserve(pairs_.size());
    for (const auto& pair : pairs_)
        values.push_back(pair.second);
    return values;
}

size_t BEncodedDictionary::LengthInBytes() const {
    // Two bytes for 'd' and 'e'. In d3:bar4:spam3:fooi42ee the pairs add 5 + 6 and 5 + 4, which
    // makes 22.
    size_t length = 2;
    for (const auto& [key, value] : pairs_)
        length += key.LengthInBytes() + value->LengthInBytes();
    return length;
}

bool BEncodedDictionary::Equals(const BEncodedValue& other) const {
    const auto* dictionary = other.As<BEncodedDictionary>();
    // Equal counts also make index i valid in both vectors below.
    if (dictionary == nullptr || dictionary->pairs_.size() != pairs_.size())
        return false;
    // Both sides are sorted with unique keys, so equal dictionaries match pair by pair.
    for (size_t i = 0; i < pairs_.size(); ++i) {
        const auto& [key, value] = pairs_[i];
        const auto& [otherKey, otherValue] = dictionary->pairs_[i];
        if (!(key == otherKey) || !value->Equals(*otherValue))
            return false;
    }
    return true;
}

int32_t BEncodedDictionary::GetHashCode() const {
    int32_t hash = 0;
    for (const auto& [key, value] : pairs_)
        hash ^= key.GetHashCode() ^ value->GetHashCode();
    return hash;
}

void BEncodedDictionary::DecodeInternal(RawReader& reader) {
    // The null rawValue turns recording off, so the empty key passed here is not looked for.
    DecodePairs(reader, {}, nullptr);
}

void BEncodedDictionary::DecodePairs(RawReader& reader, std::string_view rawKey,
                                     std::span<const uint8_t>* rawValue) {
    if (reader.ReadByte() != 'd')
        throw BEncodingException("Invalid data found. Aborting");
    // A named local, so it stays in place while the loop decodes nested values and is released on
    // return or on an exception.
    RawReader::DepthGuard depth(reader);
    // Room for the common small dictionary at once rather than growing 1, 2, 4.
    if (reader.PeekByte() != 'e' && pairs_.capacity() == 0)
        pairs_.reserve(4);
    // Pairs are appended as they come and sorted once at the end: inserting
    // each out-of-order key in place moves the tail every time, and a peer
    // that sends its keys in descending order would make every decode
    // quadratic on the one I/O thread.
    bool sorted = true;
    // -1 means the input has run out. It ends the loop as 'e' does, and the check after the loop
    // then rejects the truncated dictionary.
    for (int next = reader.PeekByte(); next != -1 && next != 'e'; next = reader.PeekByte()) {
        // Keys are strings and so start with a digit. The start of another kind of value gets its
        // own exception type, apart from bytes that start no value.
        if (next < '0' || next > '9') {
            if (next == 'i' || next == 'l' || next == 'd')
                throw InvalidKeyTypeException("Invalid BEncodedDictionary. A key is not a BEncodedString");
            throw BEncodingException("Could not find what value to decode");
        }
        BEncodedString key;
        DecodeChild(key, reader);

        // Only the last appended key is compared. Equality is tested before order, so that a
        // repeated neighbour is reported as a duplicate in strict mode too. Strict input must rise
        // at each step, which already rules out repeats further apart.
        if (!pairs_.empty() && !(pairs_.back().first < key)) {
            if (pairs_.back().first == key)
                ThrowDuplicateKey(key);
            if (reader.StrictDecoding())
                throw BEncodingException(
                    "Illegal BEncodedDictionary. The attributes are not ordered correctly. Old key: " +
                    KeyForMessage(pairs_.back().first) + ", New key: " + KeyForMessage(key));
            sorted = false;
        }

        // Taken after the key and before the value. For key "info" in d4:infoi1ee the value starts
        // at 7 and the reader stops at 10, so the recorded span is the three bytes i1e. It is a
        // view of the input, not a copy.
        const size_t valueStart = reader.Position();
        auto value = BEncodedValue::Decode(reader);
        if (rawValue != nullptr && key.TextView() == rawKey && rawValue->empty())
            *rawValue = reader.Input().subspan(valueStart, reader.Position() - valueStart);
        // The key is moved from here, so the comparison with rawKey has to come before.
        pairs_.emplace_back(std::move(key), std::move(value));
    }
    if (reader.ReadByte() != 'e')
        throw BEncodingException("Invalid data found. Aborting");
    if (!sorted) {
        // Sorting brings repeats together that the loop could not see. In b, a, b the last key is
        // only compared with a and passes; sorted as a, b, b the two are neighbours and
        // adjacent_find reports them.
        std::sort(pairs_.begin(), pairs_.end(),
                  [](const Pair& a, const Pair& b) { return a.first < b.first; });
        auto repeated = std::adjacent_find(pairs_.begin(), pairs_.end(),
                                           [](const Pair& a, const Pair& b) { return a.first == b.first; });
        if (repeated != pairs_.end())
            ThrowDuplicateKey(repeated->first);
    }
}

// Writes without a bounds check, so dst needs room for LengthInBytes() bytes. The keys come out in
// order because pairs_ is kept sorted.
size_t BEncodedDictionary::EncodeInto(uint8_t* dst) const {
    uint8_t* out = dst;
    *out++ = 'd';
    for (const auto& [key, value] : pairs_) {
        out += EncodeChild(key, out);
        out += EncodeChild(*value, out);
    }
    *out++ = 'e';
    return static_cast<size_t>(out - dst);
}

} // namespace Kelvane::BEncoding
