// The client software of a connected peer, told from its peer id: the
// Azureus style "-XX1234-", the Shadow style "A123----" and a list of known
// oddities; the engine's own ids ("-KV....-") are Kelvane. A small value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Kelvane::Client {

// Numbered 0 to 55 in this order (Kelvane = 31, Unknown = 48, WebSeed = 52).
enum class Client : std::int32_t {
    ABC,
    Ares,
    Artemis,
    Artic,
    Avicora,
    Azureus,
    BitBuddy,
    BitComet,
    Bitflu,
    BitLet,
    BitLord,
    BitPump,
    BitRocket,
    BitsOnWheels,
    BTSlave,
    BitSpirit,
    BitTornado,
    BitTorrent,
    BitTorrentX,
    BTG,
    EnhancedCTorrent,
    CTorrent,
    DelugeTorrent,
    EBit,
    ElectricSheep,
    KTorrent,
    Lphant,
    LibTorrent,
    MLDonkey,
    MooPolice,
    MoonlightTorrent,
    Kelvane,
    Opera,
    OspreyPermaseed,
    qBittorrent,
    QueenBee,
    Qt4Torrent,
    Retriever,
    ShadowsClient,
    Swiftbit,
    SwarmScope,
    Shareaza,
    Thunder,
    TorrentDotNET,
    Transmission,
    Tribler,
    Torrentstorm,
    uLeecher,
    Unknown,
    uTorrent,
    UPnPNatBitTorrent,
    Vuze,
    WebSeed,
    XanTorrent,
    XBTClient,
    ZipTorrent,
};

class Software {
public:
    // Unknown, no id.
    Software() = default;
    // Recognises the client; never fails (an unrecognised id gives Unknown
    // with the whole id as short id).
    explicit Software(std::string_view peerId);

    Kelvane::Client::Client client = Kelvane::Client::Client::Unknown;
    std::string peerId;
    std::string shortId; // "AZ2060", "WebSeed", "M", ...
};

} // namespace Kelvane::Client
