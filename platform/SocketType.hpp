// Kinds of socket by their classic numbers; every socket the system makes is a
// Stream socket. Engine-side values only.
#pragma once

#include <cstdint>

namespace Kelvane::Platform {

enum class SocketType : std::int32_t {
    Unknown = -1,
    Stream = 1,
    Dgram = 2,
    Raw = 3,
    Rdm = 4,
    Seqpacket = 5,
};

} // namespace Kelvane::Platform
