/*
 * Keeps one flag per index in 32-bit words, together with a running count of the set ones. Set
 * moves the count by one as a bit flips and Not derives it from the length, while the other
 * word-wide changes go through Normalise or copy a count that is already exact. Equals,
 * GetHashCode and the packed form read whole words, so they depend on the bits past the length
 * staying clear. Operations with a second field compare lengths before touching a word, so a
 * refused call changes nothing.
 */
#include "engine/common/BitField.hpp"

#include "platform/Exceptions.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace Kelvane::Common {

BitField::BitField(int length) {
    if (length < 0)
        throw Platform::ArgumentOutOfRangeException("length");
    length_ = length;
    // Rounds up to whole words: 33 bits give (33 + 31) / 32 = 2 words and 0 bits give none, hence
    // the empty() tests before back() elsewhere. The cast comes before the addition, which could
    // overflow an int for lengths near its limit.
    words_.assign((static_cast<size_t>(length) + 31) / 32, 0);
}

double BitField::PercentComplete() const {
    if (length_ == 0)
        return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(trueCount_) / length_ * 100.0;
}

void BitField::CheckIndex(int index) const {
    if (index < 0 || index >= length_)
        throw Platform::ArgumentOutOfRangeException("index");
}

void BitField::CheckSameLength(const BitField& value) const {
    if (value.length_ != length_)
        throw Platform::ArgumentException("BitFields are of different lengths", "value");
}

uint32_t BitField::LastWordMask() const {
    // For length 40, used is 8 and the mask is ~0x00FFFFFF = 0xFF000000. A length that is a
    // multiple of 32 fills its last word and needs its own case, since a shift by 0 would give
    // mask 0 and wipe that word.
    const int used = length_ % 32;
    return used == 0 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> used);
}

bool BitField::Get(int index) const {
    CheckIndex(index);
    return (words_[static_cast<size_t>(index) / 32] >> (31 - index % 32)) & 1u;
}

BitField& BitField::Set(int index, bool value) {
    CheckIndex(index);
    uint32_t& word = words_[static_cast<size_t>(index) / 32];
    const uint32_t bit = 1u << (31 - index % 32);
    // The count moves only when the bit really changes, so setting a set bit again does not count
    // it twice.
    if (value && !(word & bit)) {
        word |= bit;
        ++trueCount_;
    } else if (!value && (word & bit)) {
        word &= ~bit;
        --trueCount_;
    }
    return *this;
}

BitField& BitField::SetAll(bool value) {
    std::fill(words_.begin(), words_.end(), value ? 0xFFFFFFFFu : 0u);
    // Filling with ones also sets the spare bits, which Normalise must clear before counting;
    // filling with zeros needs no such step.
    if (value)
        return Normalise();
    trueCount_ = 0;
    return *this;
}

BitField& BitField::Normalise() {
    if (!words_.empty())
        words_.back() &= LastWordMask();
    int count = 0;
    for (uint32_t word : words_)
        count += std::popcount(word);
    trueCount_ = count;
    return *this;
}

BitField& BitField::CopyFrom(const BitField& value) {
    CheckSameLength(value);
    words_ = value.words_;
    trueCount_ = value.trueCount_;
    return *this;
}

BitField& BitField::Not() {
    for (uint32_t& word : words_)
        word = ~word;
    // The spare bits stay clear, so that equality and the packed form see
    // only the Length bits.
    if (!words_.empty())
        words_.back() &= LastWordMask();
    // Every clear bit became set, so no recount is needed, provided the count was exact
    // beforehand.
    trueCount_ = length_ - trueCount_;
    return *this;
}

BitField& BitField::And(const BitField& value) {
    CheckSameLength(value);
    for (size_t i = 0; i < words_.size(); ++i)
        words_[i] &= value.words_[i];
    return Normalise();
}

BitField& BitField::NAnd(const BitField& value) {
    CheckSameLength(value);
    for (size_t i = 0; i < words_.size(); ++i)
        words_[i] &= ~value.words_[i];
    return Normalise();
}

BitField& BitField::Or(const BitField& value) {
    CheckSameLength(value);
    for (size_t i = 0; i < words_.size(); ++i)
        words_[i] |= value.words_[i];
    return Normalise();
}

namespace {

// The lowest index in [start, end] whose bit is set in words (each possibly
// inverted), or -1. start and end are already within the field.
int FirstSetBit(const std::vector<uint32_t>& words, int start, int end, bool inverted) {
    // The two masks cut off indices before start and after end, and both apply when the range lies
    // in one word. For 5 to 9 they are 0x07FFFFFF and 0xFFC00000, leaving 0x07C00000, whose
    // leading zeros count 5.
    const int firstWord = start / 32;
    const int lastWord = end / 32;
    for (int w = firstWord; w <= lastWord; ++w) {
        uint32_t word = words[static_cast<size_t>(w)];
        if (inverted)
            word = ~word;
        if (w == firstWord)
            word &= 0xFFFFFFFFu >> (start % 32);
        // Shifts in two steps because end % 32 can be 31, and a single shift by 32 is undefined
        // for a 32-bit value.
        if (w == lastWord)
            word &= ~(0xFFFFFFFFu >> (end % 32) >> 1);
        if (word != 0)
            return w * 32 + std::countl_zero(word);
    }
    return -1;
}

} // namespace

int BitField::FirstTrue(int startIndex, int endIndex) const {
    if (startIndex < -31)
        throw Platform::ArgumentOutOfRangeException("startIndex");
    const int start = std::max(startIndex, 0);
    // For a zero-length field this gives -1, so the next test returns before FirstSetBit indexes
    // an empty vector.
    const int end = std::min(endIndex, length_ - 1);
    if (start > end)
        return -1;
    return FirstSetBit(words_, start, end, false);
}

int BitField::FirstFalse(int startIndex, int endIndex) const {
    if (startIndex < -31)
        throw Platform::ArgumentOutOfRangeException("startIndex");
    const int start = std::max(startIndex, 0);
    const int end = std::min(endIndex, length_ - 1);
    if (start > end)
        return -1;
    // Inverting turns the spare bits into ones; capping end at length_ - 1 keeps them from being
    // reported as false indices.
    return FirstSetBit(words_, start, end, true);
}

std::vector<uint8_t> BitField::ToByteArray() const {
    std::vector<uint8_t> bytes(static_cast<size_t>(LengthInBytes()));
    ToByteArray(bytes, 0);
    return bytes;
}

void BitField::ToByteArray(std::span<uint8_t> buffer, size_t offset) const {
    const auto count = static_cast<size_t>(LengthInBytes());
    // Written as a subtraction because offset + count could wrap; the first test keeps the
    // subtraction itself from going below zero.
    if (offset > buffer.size() || count > buffer.size() - offset)
        throw Platform::ArgumentOutOfRangeException("buffer");
    uint8_t* out = buffer.data() + offset;
    // Shifting, rather than copying memory, makes the result independent of the machine's byte
    // order. Byte 5 is taken from word 1 with a shift of 16.
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(words_[i / 4] >> (24 - 8 * (i % 4)));
}

BitField& BitField::FromArray(std::span<const uint8_t> buffer, size_t offset) {
    const auto count = static_cast<size_t>(LengthInBytes());
    if (offset > buffer.size() || count > buffer.size() - offset)
        throw Platform::ArgumentOutOfRangeException("buffer");
    const uint8_t* in = buffer.data() + offset;
    // The bytes are merged with OR below, so old bits would survive without this. It comes after
    // the size check, which must fail with the field intact.
    std::fill(words_.begin(), words_.end(), 0u);
    for (size_t i = 0; i < count; ++i)
        words_[i / 4] |= static_cast<uint32_t>(in[i]) << (24 - 8 * (i % 4));
    return Normalise();
}

bool BitField::Equals(const BitField& other) const {
    return length_ == other.length_ && trueCount_ == other.trueCount_ && words_ == other.words_;
}

int32_t BitField::GetHashCode() const {
    uint32_t sum = 0;
    // Summed unsigned because signed overflow is undefined. Equal fields get equal hashes since
    // their spare bits are clear.
    for (uint32_t word : words_)
        sum += word;
    return static_cast<int32_t>(sum);
}

std::string BitField::ToString() const {
    std::string text;
    text.reserve(static_cast<size_t>(length_) * 2);
    for (int i = 0; i < length_; ++i) {
        if (i > 0)
            text += ' ';
        text += Get(i) ? 'T' : 'F';
    }
    return text;
}

} // namespace Kelvane::Common
