// InfoHash: the 20-byte SHA-1 of a torrent's info dictionary, the torrent's
// identity everywhere in the engine (handshake, trackers, DHT, local peer
// discovery, fast resume, the engine's torrent table). An immutable value;
// written as 40 upper-case hex digits, read from hex or from 32 base32
// characters (the two forms of magnet links). An absent hash is
// std::optional<InfoHash>, whose == already treats two absent hashes as equal.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace Kelvane::Common {

class InfoHash {
public:
    static constexpr size_t Size = 20;

    // All zero: the state of a record not filled yet.
    InfoHash() = default;
    // Copies the bytes; a length other than 20 is an ArgumentException
    // "Infohash must be exactly 20 bytes long" naming "infoHash".
    explicit InfoHash(std::span<const uint8_t> infoHash);
    explicit InfoHash(const std::array<uint8_t, Size>& infoHash) : hash_(infoHash) {}

    const std::array<uint8_t, Size>& Hash() const { return hash_; }
    std::span<const uint8_t> Bytes() const { return hash_; }

    // 40 upper-case hex digits.
    std::string ToHex() const;
    // 32 lower-case base32 characters (RFC 4648 alphabet, no padding).
    std::string ToBase32() const;
    // 40 hex digits in either case. A length other than 40 is an ArgumentException
    // "Infohash must be 40 characters long"; a pair that is not hex is a
    // FormatException.
    static InfoHash FromHex(std::string_view infoHash);
    // 32 base32 characters in either case. A length other than 32 is an
    // ArgumentException "Infohash must be a base32 encoded 32 character string";
    // a character outside the alphabet is an ArgumentException "Value is not a
    // valid base32 encoded string" naming "infoHash".
    static InfoHash FromBase32(std::string_view infoHash);

    // True when bytes holds exactly these 20 bytes.
    bool Equals(std::span<const uint8_t> bytes) const;
    friend bool operator==(const InfoHash& a, const InfoHash& b) = default;
    // The first four bytes as a little-endian 32-bit integer.
    int32_t GetHashCode() const;
    // The hex form: stable, and different for different hashes.
    std::string ToString() const { return ToHex(); }

private:
    std::array<uint8_t, Size> hash_{};
};

} // namespace Kelvane::Common

template <> struct std::hash<Kelvane::Common::InfoHash> {
    size_t operator()(const Kelvane::Common::InfoHash& h) const noexcept {
        return static_cast<uint32_t>(h.GetHashCode());
    }
};
