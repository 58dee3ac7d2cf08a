// Address families by their Winsock numbers. These are the engine's own values
// (a connection picks its transport by them); they are never handed to the
// operating system, whose AF_* numbers differ. Only InterNetwork and
// InterNetworkV6 are used.
#pragma once

#include <cstdint>

namespace Kelvane::Platform {

enum class AddressFamily : std::int32_t {
    Unknown = -1,
    Unspecified = 0,
    Unix = 1,
    InterNetwork = 2,
    ImpLink = 3,
    Pup = 4,
    Chaos = 5,
    Ipx = 6,
    NS = 6,
    Osi = 7,
    Iso = 7,
    Ecma = 8,
    DataKit = 9,
    Ccitt = 10,
    Sna = 11,
    DecNet = 12,
    DataLink = 13,
    Lat = 14,
    HyperChannel = 15,
    AppleTalk = 16,
    NetBios = 17,
    VoiceView = 18,
    FireFox = 19,
    Banyan = 21,
    Atm = 22,
    InterNetworkV6 = 23,
    Cluster = 24,
    Ieee12844 = 25,
    Irda = 26,
    NetworkDesigners = 28,
    Max = 29,
};

} // namespace Kelvane::Platform
