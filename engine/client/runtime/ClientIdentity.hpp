// The texts by which this client names itself on the wire: the handshake's
// protocol string, the prefix of every peer id it makes (Azureus style,
// "-KV" + four version characters + "-"), the version tag of DHT messages,
// and the capabilities it announces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Kelvane::Client {

// The program's version, from the CMake project version.
struct PackageVersion {
    std::uint16_t Major = 0;
    std::uint16_t Minor = 0;
    std::uint16_t Build = 0;
    std::uint16_t Revision = 0;
};

class ClientIdentity {
public:
    static constexpr std::string_view ProtocolName = "BitTorrent protocol";
    static constexpr std::string_view VersionTag = "KV06";

    // Capabilities; nothing in the system changes them.
    static constexpr bool SupportsInitialSeed = true;
    static constexpr bool SupportsLocalPeerDiscovery = true;
    static constexpr bool SupportsExtended = true;
    static constexpr bool SupportsFastPeer = true;
    static constexpr bool SupportsEncryption = true;
    static constexpr bool SupportsEndgame = true;

    // "-KV" + the four version numbers written one after the other, cut or
    // padded with '0' to four characters, + "-"; made once.
    static const std::string& ClientPrefix();
    // The client's name and version as peers are shown it: "Halvorn Orrindale 0.6.0".
    static const std::string& ClientVersion();
    // The version the prefix was made from (HALVORN_VERSION_* of the build).
    static const Kelvane::Client::PackageVersion& PackageVersion();
    // The prefix for a given version: 2.3.41.0 gives "-KV2341-", 1.0.0.0 "-KV1000-".
    static std::string CreateClientPrefix(const Kelvane::Client::PackageVersion& version);
};

} // namespace Kelvane::Client
