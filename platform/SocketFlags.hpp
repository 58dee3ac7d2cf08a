// Flags of a send or receive. Of these only Partial changes anything: a
// receive with it completes as soon as some bytes are there.
#pragma once

#include <cstdint>

namespace Kelvane::Platform {

enum class SocketFlags : std::int32_t {
    None = 0,
    OutOfBand = 1,
    Peek = 2,
    DontRoute = 4,
    MaxIOVectorLength = 16,
    Truncated = 256,
    ControlDataTruncated = 512,
    Broadcast = 1024,
    Multicast = 2048,
    Partial = 32768,
};

constexpr SocketFlags operator|(SocketFlags a, SocketFlags b) {
    return static_cast<SocketFlags>(static_cast<std::int32_t>(a) | static_cast<std::int32_t>(b));
}
constexpr SocketFlags operator&(SocketFlags a, SocketFlags b) {
    return static_cast<SocketFlags>(static_cast<std::int32_t>(a) & static_cast<std::int32_t>(b));
}
constexpr bool HasFlag(SocketFlags flags, SocketFlags flag) {
    return (flags & flag) == flag;
}

} // namespace Kelvane::Platform
