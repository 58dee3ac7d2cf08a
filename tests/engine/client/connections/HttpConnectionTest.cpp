// The web seed's URLs for each file of a torrent, and what the connection
// accepts as its address.
#include "engine/client/connections/HttpConnection.hpp"
#include "engine/client/connections/ConnectionRegistry.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kelvane::Client::Connections::ConnectionRegistry;
using Kelvane::Client::Connections::HttpConnection;

// A bencoded string: the length in bytes, a colon, then the text, so "T #1" becomes "4:T #1".
std::string Str(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

// Wraps info, itself a complete bencoded dictionary, in an outer dictionary whose only key is
// "info". No tracker or url-list is needed, as the tests pass the seed's URL separately.
std::shared_ptr<Kelvane::Common::Torrent> Load(const std::string& info) {
    const std::string text = "d4:info" + info + "e";
    return Kelvane::Common::Torrent::Load(std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(HttpConnectionTest, FileUrlsEncodeNamesAndTreatMultiFileSeedsAsFolders) {
    // One 20-byte hash is enough for both torrents: each holds 10 bytes in all, less than one
    // 16384-byte piece.
    const std::string pieces = Str(std::string(20, 'h'));
    const auto single =
        Load("d6:lengthi10e4:name" + Str("a b#.bin") + "12:piece lengthi16384e6:pieces" + pieces + "e");
    // Each file's "ee" closes its path list and its dictionary; the third "e" after the last file
    // closes the files list.
    const auto multi =
        Load("d5:filesld6:lengthi5e4:pathl" + Str("x y") + Str("b#c.bin") + "eed6:lengthi5e4:pathl" +
             Str("z.bin") + "eee4:name" + Str("T #1") + "12:piece lengthi16384e6:pieces" + pieces + "e");
    struct Case {
        std::string Base;
        const Kelvane::Common::Torrent* Torrent;
        std::vector<std::string> Urls;
    };
    // A base ending in "/" gets the torrent's name added. Without the slash, a one-file base is
    // used as it stands, while a multi-file base already is the torrent's folder and gets only the
    // paths. Names are encoded part by part, so the "/" between "x y" and "b#c.bin" stays.
    const Case cases[] = {
        {"http://h/s/file.bin", single.get(), {"http://h/s/file.bin"}},
        {"http://h/s/", single.get(), {"http://h/s/a%20b%23.bin"}},
        {"http://h/s/", multi.get(), {"http://h/s/T%20%231/x%20y/b%23c.bin", "http://h/s/T%20%231/z.bin"}},
        {"http://h/s/T", multi.get(), {"http://h/s/T/x%20y/b%23c.bin", "http://h/s/T/z.bin"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpConnection::FileUrls(c.Base, *c.Torrent), c.Urls) << c.Base;
}

TEST(HttpConnectionTest, ARenamedFileIsAskedForUnderItsOriginalName) {
    const auto torrent = Load("d5:filesld6:lengthi5e4:pathl" + Str("d") + Str("Site #1.URL") +
                              "eed6:lengthi5e4:pathl" + Str("z.bin") + "eee4:name" + Str("T") +
                              "12:piece lengthi16384e6:pieces" + Str(std::string(20, 'h')) + "e");
    ASSERT_TRUE(torrent->RenameUrlFiles());
    // Proves that the rename took place; otherwise the URLs below would match even for a torrent
    // left unrenamed. The upper-case ".URL" counts too.
    ASSERT_EQ(torrent->Files()[0]->Path(), "d/Site #1.URL.txt");
    EXPECT_EQ(HttpConnection::FileUrls("http://h/s/", *torrent),
              (std::vector<std::string>{"http://h/s/T/d/Site%20%231.URL", "http://h/s/T/z.bin"}));
}

TEST(HttpConnectionTest, TakesHttpAndHttpsOnlyAndIsMadeByTheRegistry) {
    EXPECT_THROW(HttpConnection(Kelvane::Platform::Uri::Parse("ftp://h/x")),
                 Kelvane::Platform::ArgumentException);
    // The scheme is accepted whatever its case.
    HttpConnection connection(Kelvane::Platform::Uri::Parse("HTTP://h/x"));
    EXPECT_FALSE(connection.CanReconnect());
    EXPECT_FALSE(connection.IsIncoming());
    // The host "h" is a name, not an IP address, so the address bytes are four zeros.
    EXPECT_EQ(connection.AddressBytes(), std::vector<std::uint8_t>(4, 0));
    EXPECT_FALSE(connection.EndPoint().has_value());
    // The cast gives null both for no connection and for one of another type, so either fails
    // here.
    for (const char* url : {"http://127.0.0.1:1/x", "https://127.0.0.1:1/x"})
        EXPECT_TRUE(std::dynamic_pointer_cast<HttpConnection>(
            ConnectionRegistry::Create(Kelvane::Platform::Uri::Parse(url))))
            << url;
}

} // namespace
