// A DHT node id, target or info hash: an unsigned integer below 2^160 read
// big-endian from the bytes it was made from, which it keeps (leading zero
// bytes included), so an id goes back on the wire exactly as it came. The
// distance between two ids is their XOR.
//
// Sums of two ids (bucket medians) need one bit more than an id, so the value
// is held in 21 bytes; 2^160 itself is the exclusive top of the id space.
// Values compare numerically; equality and hashing follow the value.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Kelvane::Dht {

class NodeId {
public:
    static constexpr std::size_t Size = 20;

    // The value 0 over no bytes.
    NodeId() = default;
    // At most 21 bytes (ArgumentException naming "bytes" beyond); ids of the
    // wire are always 20, which callers check before they get here.
    explicit NodeId(std::span<const std::uint8_t> bytes);

    static const NodeId& Minimum(); // 20 zero bytes
    static const NodeId& Maximum(); // 20 bytes of 0xFF: 2^160 - 1
    // 2^160: one past the largest id, the end of the top bucket's range.
    static const NodeId& End();

    // 20 bytes from one process-wide pseudo-random generator, under its lock.
    static NodeId Create();

    // The bytes it was made from; a computed value gives its 20 low bytes.
    std::span<const std::uint8_t> Bytes() const;
    std::size_t ByteCount() const { return length_; }

    NodeId Xor(const NodeId& other) const;
    NodeId operator^(const NodeId& other) const { return Xor(other); }
    NodeId operator+(const NodeId& other) const;
    // A negative result is an ArgumentException "Operation would return a negative value".
    NodeId operator-(const NodeId& other) const;
    NodeId operator/(std::uint32_t divisor) const;

    int CompareTo(const NodeId& other) const;
    friend bool operator==(const NodeId& a, const NodeId& b) { return a.value_ == b.value_; }
    friend std::strong_ordering operator<=>(const NodeId& a, const NodeId& b) { return a.CompareTo(b) <=> 0; }
    std::size_t GetHashCode() const;

    // The value in decimal.
    std::string ToString() const;

private:
    static NodeId FromValue(const std::array<std::uint8_t, 21>& value);

    std::array<std::uint8_t, 21> value_{}; // big-endian
    std::uint8_t length_ = 0;              // how many low bytes Bytes() gives
};

} // namespace Kelvane::Dht

template <> struct std::hash<Kelvane::Dht::NodeId> {
    std::size_t operator()(const Kelvane::Dht::NodeId& id) const noexcept { return id.GetHashCode(); }
};
