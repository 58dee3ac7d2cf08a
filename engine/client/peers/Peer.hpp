// A known peer address with its history: where to connect, the peer id it
// announced, the encryption it may be offered, how often connecting to it or
// its data failed. It outlives connections: the torrent's peer lists and each
// PeerId of a connection to it share one Peer. Changed on the engine loop only.
//
// Two peers are equal when their peer ids are (as text), or, when both ids are
// empty, when their URIs have the same host (the port is not compared).
#pragma once

#include "engine/client/encryption/EncryptionTypes.hpp"
#include "platform/Uri.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Kelvane::BEncoding {
class BEncodedList;
}

namespace Kelvane::Client {

class Peer {
public:
    Peer(std::string peerId, Platform::Uri connectionUri,
         Encryption::EncryptionTypes allowedEncryption = Encryption::EncryptionTypes::All);

    // Peers delivered as a list: a dictionary item ("peer id" or "peer_id",
    // "ip", "port") gives one peer, a string item its compact peers; other
    // items are skipped, and so is a dictionary whose "ip" is not an address
    // or host name or whose "port" is not a number from 1 to 65535 (one bad
    // entry does not cost the peers around it). An IPv6 "ip" gives "ipv6://".
    static std::vector<std::shared_ptr<Peer>> Decode(const BEncoding::BEncodedList& peers);
    // 6 bytes per peer (IPv4 address, big-endian port); trailing bytes are ignored.
    static std::vector<std::shared_ptr<Peer>> DecodeCompact(std::span<const std::uint8_t> compact);
    // The 6-byte compact form at offset; outside the buffer, or a host that is
    // not an IPv4 address, is an ArgumentException.
    void WriteCompact(std::span<std::uint8_t> buffer, int offset) const;

    int CleanedUpCount = 0;      // clean-ups of connections to it
    Platform::Uri ConnectionUri; // "tcp://address:port", "ipv6://..." or a web seed's "http://..."
    Encryption::EncryptionTypes AllowedEncryption;
    int FailedConnectionAttempts = 0;
    int LocalPort = 0;      // "p" of its extended handshake
    int TotalHashFails = 0; // failed pieces it sent blocks for
    bool IsSeeder = false;
    std::string PeerId;        // 20 characters, or "" while unknown
    int RepeatedHashFails = 0; // consecutive failed pieces, lowered by each passed one
    std::chrono::steady_clock::time_point LastConnectionAttempt{};

    // --- Dialling again after a failure ---
    // A peer that is down (refuses the dial, or hangs up before its
    // handshake) is dialled again after a back-off that grows with its
    // failures in a row, and no more once it has failed this often.
    static constexpr int MaxFailedConnectionAttempts = 10;
    // The wait after the n-th failure in a row: 2 s, doubling, at most 60 s.
    static std::chrono::seconds RetryDelay(int failedAttempts);
    // When the busy peer may be dialled again.
    std::chrono::steady_clock::time_point NextConnectionAttempt{};
    // What the peer's source allows; AllowedEncryption is narrowed from it
    // while the method the peer takes is not yet known.
    Encryption::EncryptionTypes OfferableEncryption;
    // A handshake has completed with what AllowedEncryption offers: that is
    // what the peer takes, and later failures no longer change it.
    bool EncryptionKnown = false;
    // The last failure led to a dial at once with the other method; the
    // next failure then waits its back-off.
    bool RedialledAtOnce = false;

    // Counts a failed outgoing attempt and schedules the next after its back-off.
    void ConnectionAttemptFailed(std::chrono::steady_clock::time_point now);
    // Fewer failures in a row than allowed.
    bool MayRetry() const { return FailedConnectionAttempts < MaxFailedConnectionAttempts; }
    bool RetryDue(std::chrono::steady_clock::time_point now) const {
        return MayRetry() && now >= NextConnectionAttempt;
    }
    // A dial ended before the peer's handshake arrived, after an encrypted
    // (offeredEncryption) or a plain handshake. While the peer's method is
    // unknown the next dial offers the other one, where engineAllows and the
    // peer's source permit it: a peer that hangs up on plain text may want
    // encryption, one that breaks off the key exchange may not speak it.
    // True when the offer changed.
    bool OfferOtherEncryption(bool offeredEncryption, Encryption::EncryptionTypes engineAllows);
    // Our handshake and the peer's went through: it is up, and takes what
    // was offered.
    void HandshakeSucceeded();

    bool Equals(const Peer& other) const;
    bool operator==(const Peer& other) const { return Equals(other); }
    // The hash of the URI's host, consistent with Equals for peers without ids.
    std::size_t GetHashCode() const;
    // The URI's text.
    std::string ToString() const { return ConnectionUri.ToString(); }
};

} // namespace Kelvane::Client
