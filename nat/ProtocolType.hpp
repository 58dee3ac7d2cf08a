// The transport a port mapping is for; its name in upper case (TCP, UDP) is
// what the SOAP bodies carry.
#pragma once

#include <cstdint>

namespace Kelvane::NAT {

enum class ProtocolType : std::int32_t {
    Tcp = 6,
    Udp = 17,
};

inline const char* ProtocolName(ProtocolType protocol) {
    return protocol == ProtocolType::Tcp ? "TCP" : "UDP";
}

} // namespace Kelvane::NAT
