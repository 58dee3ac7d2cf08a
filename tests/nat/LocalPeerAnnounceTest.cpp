// The "BT-SEARCH" announce, written and read line by line.
#include "nat/LocalPeerAnnounce.hpp"

#include <gtest/gtest.h>

namespace {

using Kelvane::Common::InfoHash;
using Kelvane::NAT::LocalPeerAnnounce;

// Upper case on purpose: it is the form both Format and ToHex are expected to write.
const std::string Hex = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string Other = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold.
std::string Lower(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(LocalPeerAnnounceTest, TheDatagramIsTheTemplate) {
    // An empty cookie leaves out the whole line, not just its value. The text ends with two blank
    // lines after the last header.
    EXPECT_EQ(LocalPeerAnnounce::Format(6881, InfoHash::FromHex(Hex), ""),
              "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: 6881\r\nInfohash: " + Hex +
                  "\r\n\r\n\r\n");
    EXPECT_EQ(LocalPeerAnnounce::Format(6881, InfoHash::FromHex(Hex), "c00k1e"),
              "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: 6881\r\nInfohash: " + Hex +
                  "\r\ncookie: c00k1e\r\n\r\n\r\n");
}

TEST(LocalPeerAnnounceTest, AnnouncesAreReadLineByLine) {
    struct Case {
        const char* Name;
        std::string Text;
        int Port;
        std::vector<std::string> Hashes;
        std::string Cookie;
    };
    const std::string head = "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\n";
    // Each text bends the template in one way that must still be read. Header names match in any
    // case and order, the host's value is not compared, bare newlines end a line too, and a single
    // blank line is enough to finish. Repeated hashes are collected in the order they come.
    const Case cases[] = {
        {"template", head + "Port: 6881\r\nInfohash: " + Hex + "\r\n\r\n\r\n", 6881, {Hex}, ""},
        {"lower-case hash", head + "Port: 6881\r\nInfohash: " + Lower(Hex) + "\r\n\r\n\r\n", 6881, {Hex}, ""},
        {"a cookie line",
         head + "Port: 51413\r\nInfohash: " + Hex + "\r\ncookie: abc\r\n\r\n\r\n",
         51413,
         {Hex},
         "abc"},
        {"two hashes",
         head + "Port: 7000\r\nInfohash: " + Hex + "\r\nInfohash: " + Other + "\r\n\r\n",
         7000,
         {Hex, Other},
         ""},
        {"any order and case",
         "BT-SEARCH * HTTP/1.1\r\ninfohash: " + Hex + "\r\nPORT: 7001\r\nhost: x\r\n\r\n",
         7001,
         {Hex},
         ""},
        {"bare newlines",
         "BT-SEARCH * HTTP/1.1\nHost: 239.192.152.143:6771\nPort: 7002\nInfohash: " + Hex + "\n\n",
         7002,
         {Hex},
         ""},
    };
    for (const auto& c : cases) {
        const auto announce = LocalPeerAnnounce::Parse(c.Text);
        // Asserted, because the lines below read through the result.
        ASSERT_TRUE(announce) << c.Name;
        EXPECT_EQ(announce->Port, c.Port) << c.Name;
        std::vector<std::string> hashes;
        // Comparing the text of the hashes also shows that a lower-case one is read to the same
        // value, since ToHex writes upper case.
        for (const auto& hash : announce->InfoHashes)
            hashes.push_back(hash.ToHex());
        EXPECT_EQ(hashes, c.Hashes) << c.Name;
        EXPECT_EQ(announce->Cookie, c.Cookie) << c.Name;
    }
}

TEST(LocalPeerAnnounceTest, AnythingElseIsNoAnnounce) {
    const std::string head = "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\n";
    // Each text breaks one rule of a valid announce. 70000 is above 65535 and would become 4464 if
    // it were cut to 16 bits; "68x1" must not be read as 68; the short hash has 39 digits. The
    // text whose headers never end lacks just the blank line, so a datagram cut off there is
    // refused although all its fields are present.
    const std::pair<const char*, std::string> cases[] = {
        {"port 70000", head + "Port: 70000\r\nInfohash: " + Hex + "\r\n\r\n"},
        {"port 0", head + "Port: 0\r\nInfohash: " + Hex + "\r\n\r\n"},
        {"port text", head + "Port: 68x1\r\nInfohash: " + Hex + "\r\n\r\n"},
        {"short hash", head + "Port: 6881\r\nInfohash: " + Hex.substr(1) + "\r\n\r\n"},
        {"hash not hex", head + "Port: 6881\r\nInfohash: " + std::string(40, 'G') + "\r\n\r\n"},
        {"no hash", head + "Port: 6881\r\n\r\n"},
        {"no port", head + "Infohash: " + Hex + "\r\n\r\n"},
        {"no host", "BT-SEARCH * HTTP/1.1\r\nPort: 6881\r\nInfohash: " + Hex + "\r\n\r\n"},
        {"headers never end", head + "Port: 6881\r\nInfohash: " + Hex + "\r\n"},
        {"another request",
         "M-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: 6881\r\nInfohash: " + Hex + "\r\n\r\n"},
        {"a line without colon", head + "Port 6881\r\nInfohash: " + Hex + "\r\n\r\n"},
        {"empty", ""},
    };
    for (const auto& [name, text] : cases)
        EXPECT_FALSE(LocalPeerAnnounce::Parse(text)) << name;
}

} // namespace
