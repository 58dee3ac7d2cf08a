/*
 * Does fixed-width arithmetic on ids, XOR distances and bucket bounds. Values sit right-aligned in
 * 21 big-endian bytes, so inputs of different lengths compare and combine numerically. Computed
 * results leave through FromValue, which sets how many low bytes Bytes() gives; that length plays
 * no part in comparison or hashing.
 */
#include "dht/NodeId.hpp"

#include "platform/Exceptions.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

namespace Kelvane::Dht {

namespace {

constexpr std::size_t Width = 21;

} // namespace

// A short input fills the low end: the single byte 8 becomes the value 8 with a length of 1.
NodeId::NodeId(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > Width)
        throw Platform::ArgumentException("A node id has at most 21 bytes", "bytes");
    std::copy(bytes.begin(), bytes.end(), value_.begin() + static_cast<std::ptrdiff_t>(Width - bytes.size()));
    length_ = static_cast<std::uint8_t>(bytes.size());
}

// The length is 21 only when the top byte is used, as for 2^160; smaller results give 20 bytes,
// leading zeros included.
NodeId NodeId::FromValue(const std::array<std::uint8_t, 21>& value) {
    NodeId id;
    id.value_ = value;
    id.length_ = value[0] ? 21 : 20;
    return id;
}

const NodeId& NodeId::Minimum() {
    static const NodeId minimum = [] {
        std::array<std::uint8_t, Size> bytes{};
        return NodeId(bytes);
    }();
    return minimum;
}

const NodeId& NodeId::Maximum() {
    static const NodeId maximum = [] {
        std::array<std::uint8_t, Size> bytes;
        bytes.fill(0xFF);
        return NodeId(bytes);
    }();
    return maximum;
}

const NodeId& NodeId::End() {
    static const NodeId end = [] {
        std::array<std::uint8_t, Width> value{};
        value[0] = 1;
        return FromValue(value);
    }();
    return end;
}

NodeId NodeId::Create() {
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::array<std::uint8_t, Size> bytes;
    {
        std::lock_guard lock(mutex);
        // Three words fill the 20 bytes: offsets 0 and 8 take eight bytes each, offset 16 the last
        // four.
        for (std::size_t i = 0; i < Size; i += 8) {
            const std::uint64_t word = generator();
            for (std::size_t j = 0; j < 8 && i + j < Size; ++j)
                bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
        }
    }
    return NodeId(bytes);
}

// The span points into this object and must not outlive it.
std::span<const std::uint8_t> NodeId::Bytes() const {
    return std::span<const std::uint8_t>(value_).subspan(Width - length_);
}

NodeId NodeId::Xor(const NodeId& other) const {
    std::array<std::uint8_t, Width> value;
    for (std::size_t i = 0; i < Width; ++i)
        value[i] = value_[i] ^ other.value_[i];
    return FromValue(value);
}

NodeId NodeId::operator+(const NodeId& other) const {
    std::array<std::uint8_t, Width> value;
    unsigned carry = 0;
    // Lowest byte first: 0xFF + 0x01 stores 0x00 and carries 1. A carry out of the top byte, from
    // a sum of 2^168 or more, is dropped.
    for (std::size_t i = Width; i-- > 0;) {
        const unsigned sum = unsigned(value_[i]) + other.value_[i] + carry;
        value[i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    return FromValue(value);
}

NodeId NodeId::operator-(const NodeId& other) const {
    if (CompareTo(other) < 0)
        throw Platform::ArgumentException("Operation would return a negative value");
    std::array<std::uint8_t, Width> value;
    int borrow = 0;
    for (std::size_t i = Width; i-- > 0;) {
        // 0x00 - 0x01 gives -1: 255 is stored and 1 is borrowed from the next byte.
        int difference = int(value_[i]) - other.value_[i] - borrow;
        borrow = difference < 0;
        value[i] = static_cast<std::uint8_t>(difference + (borrow ? 256 : 0));
    }
    return FromValue(value);
}

NodeId NodeId::operator/(std::uint32_t divisor) const {
    if (divisor == 0)
        throw Platform::ArgumentOutOfRangeException("divisor");
    std::array<std::uint8_t, Width> value;
    std::uint64_t remainder = 0;
    // Long division from the top byte: for 2^160 / 2 the leading 1 leaves remainder 1, then 256 /
    // 2 stores 0x80, giving 2^159. The remainder stays below the 32-bit divisor, so the shift fits
    // 64 bits.
    for (std::size_t i = 0; i < Width; ++i) {
        const std::uint64_t current = remainder << 8 | value_[i];
        value[i] = static_cast<std::uint8_t>(current / divisor);
        remainder = current % divisor;
    }
    return FromValue(value);
}

int NodeId::CompareTo(const NodeId& other) const {
    const int result = std::memcmp(value_.data(), other.value_.data(), Width);
    return result < 0 ? -1 : result > 0;
}

std::size_t NodeId::GetHashCode() const {
    // The low bytes of ids are as random as the high ones; eight suffice.
    std::uint64_t hash = 0;
    for (std::size_t i = Width - 8; i < Width; ++i)
        hash = hash << 8 | value_[i];
    // Brings in the top byte, so 2^160 and 0 hash differently.
    return static_cast<std::size_t>(hash ^ value_[0]);
}

std::string NodeId::ToString() const {
    std::array<std::uint8_t, Width> value = value_;
    std::string digits;
    bool zero = false;
    // Divides by 10 until the quotient is 0, lowest digit first: 255 yields 5, 5, 2, reversed
    // below. The value 0 still runs once and gives "0".
    while (!zero) {
        unsigned remainder = 0;
        zero = true;
        for (auto& byte : value) {
            const unsigned current = remainder << 8 | byte;
            byte = static_cast<std::uint8_t>(current / 10);
            remainder = current % 10;
            if (byte)
                zero = false;
        }
        digits.push_back(static_cast<char>('0' + remainder));
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

} // namespace Kelvane::Dht
