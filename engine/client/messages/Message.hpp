// The contract of every message the engine puts on a wire: peer wire and
// extension messages, UDP tracker messages and DHT messages. A message knows
// its encoded size, fills itself from a byte range and writes itself into a
// caller's buffer. All integers are big-endian.
//
// The byte helpers check every offset against the buffer: bytes come from
// strangers, so a read or write outside the buffer is an
// ArgumentOutOfRangeException "offset", never a stray memory access. They are
// inline because a 16 KiB block goes through them for every piece message.
#pragma once

#include "platform/Exceptions.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace Kelvane::Client::Messages {

class Message {
public:
    virtual ~Message() = default;

    // Exactly what Encode writes (for peer messages, with the 4-byte length prefix).
    virtual int ByteLength() const = 0;
    // Fills the message from length bytes of buffer at offset (for peer
    // messages: the bytes after the message id). Only those bytes are read,
    // whatever follows them in the buffer.
    virtual void Decode(std::span<const std::uint8_t> buffer, int offset, int length) = 0;
    // Writes the whole message at offset and returns the count written, which
    // equals ByteLength() (else MessageException "Message encoded incorrectly.
    // Incorrect number of bytes written"). Size the buffer from ByteLength().
    virtual int Encode(std::span<std::uint8_t> buffer, int offset) const = 0;

    virtual std::string ToString() const { return "Message"; }
    virtual bool Equals(const Message& other) const { return this == &other; }
    virtual std::size_t GetHashCode() const { return reinterpret_cast<std::size_t>(this); }

    // Each returns the count of bytes written.
    static int Write(std::span<std::uint8_t> buffer, int offset, std::uint8_t value) {
        CheckRange(buffer.size(), offset, 1);
        buffer[static_cast<std::size_t>(offset)] = value;
        return 1;
    }
    static int Write(std::span<std::uint8_t> buffer, int offset, std::uint16_t value) {
        CheckRange(buffer.size(), offset, 2);
        Store16(buffer.data() + offset, value);
        return 2;
    }
    static int Write(std::span<std::uint8_t> buffer, int offset, std::int32_t value) {
        CheckRange(buffer.size(), offset, 4);
        Store32(buffer.data() + offset, static_cast<std::uint32_t>(value));
        return 4;
    }
    static int Write(std::span<std::uint8_t> buffer, int offset, std::int64_t value) {
        CheckRange(buffer.size(), offset, 8);
        Store32(buffer.data() + offset, static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) >> 32));
        Store32(buffer.data() + offset + 4, static_cast<std::uint32_t>(value));
        return 8;
    }
    // One byte per character, as given.
    static int Write(std::span<std::uint8_t> buffer, int offset, std::string_view text) {
        return Write(
            buffer, offset,
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    static int Write(std::span<std::uint8_t> buffer, int offset, std::span<const std::uint8_t> bytes) {
        const int count = CheckedCount(bytes.size());
        CheckRange(buffer.size(), offset, count);
        if (count > 0)
            std::memcpy(buffer.data() + offset, bytes.data(), bytes.size());
        return count;
    }

    static std::uint8_t ReadByte(std::span<const std::uint8_t> buffer, int offset) {
        CheckRange(buffer.size(), offset, 1);
        return buffer[static_cast<std::size_t>(offset)];
    }
    static std::uint16_t ReadShort(std::span<const std::uint8_t> buffer, int offset) {
        CheckRange(buffer.size(), offset, 2);
        return Load16(buffer.data() + offset);
    }
    static std::int32_t ReadInt(std::span<const std::uint8_t> buffer, int offset) {
        CheckRange(buffer.size(), offset, 4);
        return static_cast<std::int32_t>(Load32(buffer.data() + offset));
    }
    // The same four bytes unsigned (length prefixes).
    static std::uint32_t ReadUInt(std::span<const std::uint8_t> buffer, int offset) {
        CheckRange(buffer.size(), offset, 4);
        return Load32(buffer.data() + offset);
    }
    static std::int64_t ReadLong(std::span<const std::uint8_t> buffer, int offset) {
        CheckRange(buffer.size(), offset, 8);
        const std::uint64_t high = Load32(buffer.data() + offset);
        return static_cast<std::int64_t>(high << 32 | Load32(buffer.data() + offset + 4));
    }
    // count bytes at offset, checked like the rest.
    static std::span<const std::uint8_t> Slice(std::span<const std::uint8_t> buffer, int offset, int count) {
        CheckRange(buffer.size(), offset, count);
        return buffer.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
    }

    // Throws ArgumentOutOfRangeException "offset" unless [offset, offset +
    // count) lies inside a buffer of size bytes (negative values never do).
    static void CheckRange(std::size_t size, int offset, int count) {
        if (offset < 0 || count < 0 || static_cast<std::size_t>(offset) > size ||
            static_cast<std::size_t>(count) > size - static_cast<std::size_t>(offset))
            throw Platform::ArgumentOutOfRangeException("offset");
    }

protected:
    Message() = default;
    Message(const Message&) = default;
    Message& operator=(const Message&) = default;

    // Unchecked stores and loads for encoders that checked the whole range once.
    static void Store16(std::uint8_t* p, std::uint16_t v) {
        p[0] = static_cast<std::uint8_t>(v >> 8);
        p[1] = static_cast<std::uint8_t>(v);
    }
    static void Store32(std::uint8_t* p, std::uint32_t v) {
        p[0] = static_cast<std::uint8_t>(v >> 24);
        p[1] = static_cast<std::uint8_t>(v >> 16);
        p[2] = static_cast<std::uint8_t>(v >> 8);
        p[3] = static_cast<std::uint8_t>(v);
    }
    static std::uint16_t Load16(const std::uint8_t* p) {
        return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
    }
    static std::uint32_t Load32(const std::uint8_t* p) {
        return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
               static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
    }

private:
    static int CheckedCount(std::size_t count) {
        if (count > static_cast<std::size_t>(INT32_MAX))
            throw Platform::ArgumentOutOfRangeException("count");
        return static_cast<int>(count);
    }
};

} // namespace Kelvane::Client::Messages
