// The "BT-SEARCH" datagram of local peer discovery, written and read. The
// datagram is an HTTP-style request line, header lines and an empty line:
//
//   BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: P\r\n
//   Infohash: HEX\r\ncookie: C\r\n\r\n\r\n
//
// Reading goes line by line: the headers may come in any order and any
// case, several Infohash lines name several torrents, hashes may be upper-
// or lower-case hex, and a "cookie" line lets a client know its own
// announces when they come back to it. Anything else is not an announce.
#pragma once

#include "engine/common/InfoHash.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kelvane::NAT {

struct LocalPeerAnnounce {
    static constexpr std::string_view Group = "239.192.152.143";
    static constexpr int GroupPort = 6771;

    int Port = 0;
    std::vector<Common::InfoHash> InfoHashes;
    std::string Cookie; // empty when the sender gave none

    // The datagram's text; no cookie line when the cookie is empty.
    static std::string Format(int port, const Common::InfoHash& infoHash, std::string_view cookie);
    // None for anything that is not a well-formed announce: another request
    // line, no Host, a port outside 1..65535, a hash that is not 40 hex
    // digits, no hash at all, or no empty line ending the headers.
    static std::optional<LocalPeerAnnounce> Parse(std::string_view text);
};

} // namespace Kelvane::NAT
