#include "engine/client/peers/Software.hpp"

#include "engine/client/runtime/Logger.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace Kelvane::Client {

namespace {

// The patterns are short and fixed, and a peer id is 20 characters, so each
// is matched by hand: the same leftmost search a regular expression engine
// would do, without compiling anything per connection.

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsAlphanumeric(char c) {
    return IsDigit(c) || IsLetter(c);
}

// Length in bytes of the UTF-8 sequence starting at text[i] (1 for a stray byte).
std::size_t CodePointLength(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 1;
    if (i + length > text.size())
        return 1;
    for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 1;
    return length;
}

// Matches pattern at position i. Literal characters are written as such;
// 'd' digit, 'a' letter, 'l' letter or '~', 'n' letter or digit and '.' any
// one character (a whole UTF-8 sequence, never a new line) are escapes
// introduced by '\\'. Returns the end of the match.
std::optional<std::size_t> MatchAt(std::string_view text, std::size_t i, std::string_view pattern) {
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        if (i >= text.size())
            return std::nullopt;
        const char c = text[i];
        if (pattern[p] != '\\') {
            if (c != pattern[p])
                return std::nullopt;
            ++i;
            continue;
        }
        const char kind = pattern[++p];
        bool ok = false;
        switch (kind) {
        case 'd':
            ok = IsDigit(c);
            break;
        case 'a':
            ok = IsLetter(c);
            break;
        case 'l':
            ok = IsLetter(c) || c == '~';
            break;
        case 'n':
            ok = IsAlphanumeric(c);
            break;
        case '.':
            if (c == '\n')
                return std::nullopt;
            i += CodePointLength(text, i);
            continue;
        default:
            ok = false;
        }
        if (!ok)
            return std::nullopt;
        ++i;
    }
    return i;
}

// The leftmost position where pattern matches, or none.
std::optional<std::size_t> Search(std::string_view text, std::string_view pattern) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (MatchAt(text, i, pattern))
            return i;
    return std::nullopt;
}

struct StandardCode {
    std::string_view code;
    Kelvane::Client::Client client;
};

constexpr std::array<StandardCode, 38> StandardCodes{{
    {"AG", Client::Ares},
    {"A~", Client::Ares},
    {"AR", Client::Artic},
    {"AT", Client::Artemis},
    {"AV", Client::Avicora},
    {"AX", Client::BitPump},
    {"AZ", Client::Azureus},
    {"BB", Client::BitBuddy},
    {"BC", Client::BitComet},
    {"BF", Client::Bitflu},
    {"BS", Client::BTSlave},
    {"BX", Client::BitTorrentX},
    {"CD", Client::EnhancedCTorrent},
    {"CT", Client::CTorrent},
    {"DE", Client::DelugeTorrent},
    {"EB", Client::EBit},
    {"ES", Client::ElectricSheep},
    {"KT", Client::KTorrent},
    {"LP", Client::Lphant},
    {"LT", Client::LibTorrent},
    {"lt", Client::LibTorrent},
    {"KV", Client::Kelvane},
    {"MP", Client::MooPolice},
    {"MT", Client::MoonlightTorrent},
    {"qB", Client::qBittorrent},
    {"QT", Client::Qt4Torrent},
    {"RT", Client::Retriever},
    {"SB", Client::Swiftbit},
    {"SD", Client::Thunder},
    {"SS", Client::SwarmScope},
    {"SZ", Client::Shareaza},
    {"TN", Client::TorrentDotNET},
    {"TR", Client::Transmission},
    {"TS", Client::Torrentstorm},
    {"UL", Client::uLeecher},
    {"UT", Client::uTorrent},
    {"XT", Client::XanTorrent},
    {"ZT", Client::ZipTorrent},
}};

std::optional<Kelvane::Client::Client> StandardClient(std::string_view code) {
    for (const auto& entry : StandardCodes)
        if (entry.code == code)
            return entry.client;
    return std::nullopt;
}

std::optional<Kelvane::Client::Client> ShadowClient(char letter) {
    switch (letter) {
    case 'A':
        return Client::ABC;
    case 'O':
        return Client::OspreyPermaseed;
    case 'R':
        return Client::Tribler;
    case 'S':
        return Client::ShadowsClient;
    case 'T':
        return Client::BitTornado;
    case 'U':
        return Client::UPnPNatBitTorrent;
    default:
        return std::nullopt;
    }
}

struct Oddity {
    std::string_view pattern;
    Kelvane::Client::Client client;
    std::string_view shortId; // empty: the matched letter and digits ("A12B")
};

// Tried in this order after the two common styles.
constexpr std::array<Oddity, 9> Oddities{{
    {"M\\d-\\d-\\d--", Client::BitTorrent, "M"},
    {"exbc\\.\\.LORD", Client::BitLord, "lord"},
    {"exbc", Client::BitComet, "BC"},
    {"XBT\\d\\d\\d", Client::XBTClient, "XBT"},
    {"OP\\d\\d\\d\\d", Client::Opera, "OP"},
    {"-ML\\d.\\d.\\d", Client::MLDonkey, "ML"},
    {"-BOWA", Client::BitsOnWheels, "BOW"},
    {"Q\\d-\\d-\\d--", Client::QueenBee, "Q"},
    {"\\a\\d\\d\\a---", Client::BitTornado, ""},
}};

} // namespace

Software::Software(std::string_view id) : peerId(id) {
    const std::string_view text = peerId;

    if (text.starts_with("-WebSeed-")) {
        shortId = "WebSeed";
        client = Client::WebSeed;
        return;
    }

    // Azureus style: "-" two letters, four digits. Many clients put letters
    // among the version characters ("-lt0D80-", "-UT355W-", "-DE13F0-"), so
    // a version that starts with a digit and ends in "-" counts as well.
    auto standard = Search(text, "-\\l\\l\\d\\d\\d\\d");
    if (!standard)
        standard = Search(text, "-\\l\\l\\d\\n\\n\\n-");
    if (standard) {
        shortId = std::string(text.substr(*standard + 1, 6));
        const std::string_view code = text.substr(*standard + 1, 2);
        if (auto known = StandardClient(code)) {
            client = *known;
        } else {
            Logger::GetLogger().Debug("Unsupported standard style: {0}", code);
            client = Client::Unknown;
        }
        return;
    }

    // Shadow style: a letter, three digits, then at least three dashes.
    if (auto shadow = Search(text, "\\a\\d\\d\\d---")) {
        shortId = std::string(text.substr(*shadow, 4));
        const char letter = text[*shadow];
        if (auto known = ShadowClient(letter)) {
            client = *known;
        } else {
            // The debug sink for this text discards it.
            client = Client::Unknown;
        }
        return;
    }

    for (const auto& oddity : Oddities) {
        if (auto at = Search(text, oddity.pattern)) {
            client = oddity.client;
            shortId = oddity.shortId.empty() ? std::string(text.substr(*at, 4)) : std::string(oddity.shortId);
            return;
        }
    }

    client = Client::Unknown;
    shortId = peerId;
}

} // namespace Kelvane::Client
